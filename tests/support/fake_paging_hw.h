#pragma once
// Host stand-ins for the machine side of the paging and exception code:
// the instructions of orvex/x86_insn.h, the image's layout
// (image_layout.h), the guest-support hooks (sev_hooks.h) as a recording
// hypervisor boundary, the paging trampoline's call, and stand-ins for the
// entry stubs. All of it is one global; fake_paging_hw_reset() returns it to a machine without SEV.
#include <functional>
#include <vector>

#include "boot/decompressor/exceptions/idt.h"
#include "orvex/types.h"

namespace orvex::test {

struct fake_paging_hw_state {
  // read_cr2, load_idt, load_gdt, mfence, clflush (orvex/x86_insn.h)
  u64 cr2 = 0;
  std::vector<desc_ptr> idt_loads;  // every LIDT, in order
  std::vector<desc_ptr> gdt_loads;  // every LGDT, in order
  unsigned mfence_count = 0;
  std::vector<u64> clflush_lines;

  // image_layout.h
  u64 image_head = 0;
  u64 image_end = 0;
  u64 pgtable_area = 0;

  // sev_hooks.h: the page-state requests in order, and what the other hooks saw.
  struct page_state_call {
    bool make_private;
    u64 page;
  };
  std::vector<page_state_call> page_state_calls;
  std::function<void(const page_state_call &)> on_page_state;  // runs inside each call
  u64 ghcb_page = ~0ull;  // sev_is_boot_ghcb_page: true inside this 4 KiB page
  unsigned ghcb_shutdowns = 0;
  std::vector<u64> snp_table_checks;  // sev_map_snp_tables_and_check_cbit arguments
  unsigned unsupported_feature_checks = 0;
  // Runs inside sev_map_snp_tables_and_check_cbit, before it returns.
  std::function<void(u64 top)> on_snp_table_mapping;
  // The #VC handlers of the two stages.
  std::function<void(pt_regs *regs, u64 exit_code)> on_vc_stage1;
  std::function<void(pt_regs *regs, u64 exit_code)> on_vc_stage2;

  // paging_trampoline_call: the calls, with the code bytes the processor
  // found at the code address.
  struct trampoline_call {
    u64 code;
    u64 top_table;
    std::vector<u8> code_bytes;
  };
  std::vector<trampoline_call> trampoline_calls;
};

fake_paging_hw_state &fake_paging_hw();
// Also zeroes boot_sev_status and boot_encryption_mask.
void fake_paging_hw_reset();

}  // namespace orvex::test
