#pragma once
// What the paging and exception code needs from the confidential-computing
// guest support. Until that support lands, sev_hooks_absent.cpp gives every
// hook its behaviour on a machine without SEV.
#include "orvex/types.h"

namespace orvex {

struct pt_regs;

// Copy of the SEV status MSR; bit 1 means SEV-ES is active. Initialised data:
// the 64-bit entry writes it before the image copies itself.
extern "C" u64 boot_sev_status;
inline constexpr u64 sev_status_es_active = 1ull << 1;
inline constexpr u64 sev_status_snp_active = 1ull << 2;
// The page-table encryption bit, 0 when memory is not encrypted.
extern u64 boot_encryption_mask;

// Maps the SEV-SNP tables into the new boot map and checks the encryption bit
// through it; returns top.
u64 sev_map_snp_tables_and_check_cbit(u64 top);
// Returns only when the status word reports nothing the image cannot support.
void snp_terminate_on_unsupported_features();
bool sev_is_boot_ghcb_page(u64 address);
void sev_shutdown_boot_ghcb();
// Page-state changes around a change of a page's encryption bit.
void snp_page_make_shared(u64 page_address);
void snp_page_make_private(u64 page_address);
// Bit 2 of boot_sev_status.
bool snp_is_active();
// Validates [start, end) as private memory; a failure ends in a termination
// request.
void snp_accept_memory(u64 start, u64 end);

// #VC handlers of the two exception-table stages, called by the entry stubs.
extern "C" void do_vc_no_ghcb(pt_regs *regs, u64 exit_code);
extern "C" void sev_boot_vc_handler(pt_regs *regs, u64 exit_code);

}  // namespace orvex
