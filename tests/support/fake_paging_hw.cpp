/*
 * Answers the hardware and hypervisor calls of the paging and exception code from one global
 * record, g_hw. Actions append their arguments or raise a counter, queries return values the test
 * filled in, and some hooks also run a callback the test supplied. The trampoline call goes
 * further and changes the registers of fake_cpu. State persists between tests, so a test resets it
 * before setting its own values.
 */
#include "tests/support/fake_paging_hw.h"

#include <cstring>

#include "boot/coco/sev_hooks.h"
#include "boot/common/paging_trampoline.h"
#include "boot/common/phys_addr.h"
#include "boot/decompressor/entries/image_layout.h"
#include "orvex/x86_insn.h"
#include "tests/support/fake_cpu.h"

namespace orvex::test {

namespace {

fake_paging_hw_state g_hw;

}  // namespace

fake_paging_hw_state &fake_paging_hw() { return g_hw; }

void fake_paging_hw_reset() {
  // Assigning a fresh object also drops the callbacks, whose captures may refer to locals of a
  // finished test.
  g_hw = fake_paging_hw_state{};
  boot_sev_status = 0;
  boot_encryption_mask = 0;
}

}  // namespace orvex::test

namespace orvex {

using test::g_hw;

u64 read_cr2() { return g_hw.cr2; }
void load_idt(const desc_ptr *descriptor) { g_hw.idt_loads.push_back(*descriptor); }
void load_gdt(const desc_ptr *descriptor) { g_hw.gdt_loads.push_back(*descriptor); }
void mfence() { g_hw.mfence_count++; }
// Stored as a physical address, exactly as passed and not rounded to a cache line.
void clflush(const volatile void *line) { g_hw.clflush_lines.push_back(virt_to_phys(const_cast<const void *>(line))); }

u64 image_head_address() { return g_hw.image_head; }
u64 image_end_address() { return g_hw.image_end; }
u64 boot_pgtable_area_address() { return g_hw.pgtable_area; }

u64 boot_sev_status;
u64 boot_encryption_mask;

u64 sev_map_snp_tables_and_check_cbit(u64 top) {
  g_hw.snp_table_checks.push_back(top);
  if (g_hw.on_snp_table_mapping)
    g_hw.on_snp_table_mapping(top);
  // Returns the table address unchanged, so the caller goes on as if the check had passed.
  return top;
}
void snp_terminate_on_unsupported_features() { g_hw.unsupported_feature_checks++; }
// Any address within the page matches: 0x5123 does for ghcb_page 0x5000. The default of all ones
// is not page aligned, so nothing matches until a test sets a page.
bool sev_is_boot_ghcb_page(u64 address) { return (address & ~0xFFFull) == g_hw.ghcb_page; }
void sev_shutdown_boot_ghcb() { g_hw.ghcb_shutdowns++; }
namespace {

void page_state_change(bool make_private, u64 page) {
  // Recorded before the callback runs, so the callback finds its own request last in the list. Its
  // reference points into the vector and holds only until another request is recorded.
  g_hw.page_state_calls.push_back({make_private, page});
  if (g_hw.on_page_state)
    g_hw.on_page_state(g_hw.page_state_calls.back());
}

}  // namespace

void snp_page_make_shared(u64 page) { page_state_change(false, page); }
void snp_page_make_private(u64 page) { page_state_change(true, page); }
extern "C" void do_vc_no_ghcb(pt_regs *regs, u64 exit_code) {
  if (g_hw.on_vc_stage1)
    g_hw.on_vc_stage1(regs, exit_code);
}
extern "C" void sev_boot_vc_handler(pt_regs *regs, u64 exit_code) {
  if (g_hw.on_vc_stage2)
    g_hw.on_vc_stage2(regs, exit_code);
}

// The entry stubs are assembly for the image. Gates here only need handler
// addresses; a test that links the real stubs (idt_handlers.S) overrides these.
extern "C" __attribute__((weak)) void pf_entry_stub() {}
extern "C" __attribute__((weak)) void nmi_entry_stub() {}
extern "C" __attribute__((weak)) void vc_stage1_entry_stub() {}
extern "C" __attribute__((weak)) void vc_stage2_entry_stub() {}

// The processor's side of the trampoline: paging comes back with the new
// table in CR3 and LA57 flipped.
void paging_trampoline_call(u64 code, u64 top_table) {
  // The code bytes are copied at the moment of the call, so later writes to that memory do not
  // alter what the test sees.
  const u8 *bytes = static_cast<const u8 *>(phys_to_virt(code));
  g_hw.trampoline_calls.push_back({code, top_table, std::vector<u8>(bytes, bytes + paging_trampoline_size)});
  test::fake_cpu().cr3 = top_table;
  test::fake_cpu().cr4 ^= x86_cr4_la57;
}

}  // namespace orvex
