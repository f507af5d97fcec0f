#pragma once
// What the boot page-fault handler reports before it stops the boot.
#include "orvex/types.h"

namespace orvex {

// Error-code bits a mapping cannot cure: present page, user mode, reserved bit.
inline constexpr u64 pf_error_present = 1ull << 0;
inline constexpr u64 pf_error_user = 1ull << 2;
inline constexpr u64 pf_error_reserved = 1ull << 3;
inline constexpr u64 pf_error_not_curable = pf_error_present | pf_error_user | pf_error_reserved;

inline constexpr char pf_unexpected_message[] = "Unexpected page-fault:";
inline constexpr char pf_ghcb_message[] = "Page-fault on GHCB page:";
inline constexpr char pf_stopping_message[] = "Stopping.\n";

// The 2 MiB the previous fault mapped: faulting there again means the mapping
// did not take, and retrying would loop for ever.
struct pf_last_mapping {
  bool valid;
  u64 page;
};
extern pf_last_mapping boot_pf_last_mapping;
// No mapping made and no NMI taken (boot_nmi_count, idt.h).
void boot_exceptions_reset();

inline constexpr char spurious_nmi_message[] = "Spurious early NMIs ignored: ";

// When NMIs were taken: the message, the count in decimal and a line end; a
// plain console line, and the boot goes on.
void boot_nmi_report();

// Prints the message, the error code, the 2 MiB-rounded address and ip
// relative to the image start, then stops the boot.
[[noreturn]] void pf_report_and_halt(const char *message, u64 error_code, u64 address, u64 ip);

}  // namespace orvex
