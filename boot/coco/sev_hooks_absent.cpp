// The guest-support hooks as they behave on a machine without SEV: nothing is
// encrypted, no table needs mapping, no GHCB exists and no #VC can arise.
#include "boot/coco/sev_hooks.h"
#include "orvex/x86_insn.h"

namespace orvex {

__attribute__((section(".data"))) u64 boot_sev_status = 0;
__attribute__((section(".data"))) u64 boot_encryption_mask = 0;

u64 sev_map_snp_tables_and_check_cbit(u64 top) { return top; }

void snp_terminate_on_unsupported_features() {}

bool sev_is_boot_ghcb_page(u64) { return false; }

void sev_shutdown_boot_ghcb() {}

void snp_page_make_shared(u64) {}

void snp_page_make_private(u64) {}

bool snp_is_active() { return (boot_sev_status & sev_status_snp_active) != 0; }

// Placeholder: SNP page validation lands later. Without SEV the status word
// never reports SNP, so acceptance never comes here.
void snp_accept_memory(u64, u64) { boot_halt_forever(); }

extern "C" void do_vc_no_ghcb(pt_regs *, u64) { boot_halt_forever(); }

extern "C" void sev_boot_vc_handler(pt_regs *, u64) { boot_halt_forever(); }

}  // namespace orvex
