#pragma once
// The kernel command-line options that the stub reads for itself. The globals
// start at zero (efi_log_level at 7, see printk.h) and are written only by
// efi_parse_stub_options.
#include "boot/common/efi_soft_reserve.h"
#include "orvex/efi/efi_types.h"

namespace orvex {

// Only this much of the command line is examined.
inline constexpr size_t efi_cmdline_max = 2047;

extern u8 efi_opt_nokaslr;
extern u8 efi_opt_noinitrd;
extern u8 efi_opt_no5lvl;
extern s32 efi_opt_mem_encrypt;  // 0 unset, 1 "on", -1 "off"
extern u8 efi_opt_nochunk;
extern u8 efi_opt_nosoftreserve;
extern u8 efi_opt_disable_pci_dma;
// Every option back to unset, the "video=efifb:" options included.
void efi_stub_options_reset();

inline constexpr s32 efi_mem_encrypt_on = 1;
inline constexpr s32 efi_mem_encrypt_off = -1;

// Parses a private copy of cmdline (which may be null); fails only when the
// copy cannot be allocated, and then changes nothing.
efi_status_t efi_parse_stub_options(const char *cmdline);

// efi_soft_reserve_allowed() (declared with its placement callers) answers
// true unless "efi=nosoftreserve" was given.

}  // namespace orvex
