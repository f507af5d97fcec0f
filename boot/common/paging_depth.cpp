#include "boot/common/paging_depth.h"

#include "boot/common/paging_trampoline.h"
#include "boot/common/pgtable.h"
#include "boot/lib/string.h"
#include "orvex/x86_cpuid.h"
#include "orvex/x86_insn.h"

namespace orvex {

// Provides the parts of a switch between four-level and five-level paging: the support test, a
// trampoline copy relocated to its address, and the table to load in either direction.
bool cpu_has_la57() {
  cpuid_regs regs;
  cpuid(cpuid_leaf_vendor, 0, &regs);
  // A leaf above the reported maximum returns unrelated data, so leaf 7 must not be read then.
  if (regs.eax < cpuid_leaf_extended_features)
    return false;
  cpuid(cpuid_leaf_extended_features, 0, &regs);
  return (regs.ecx & cpuid_7_ecx_la57) != 0;
}

void paging_trampoline_install(u8 *code, u64 code_phys, u64 bytes) {
  memcpy(code, paging_mode_trampoline, bytes);
  u16 jump_operand;
  memcpy(&jump_operand, paging_mode_trampoline + paging_trampoline_jump_offset_field,
         sizeof jump_operand);
  u32 target;
  memcpy(&target, code + jump_operand, sizeof target);
  // The blob holds the target as an offset from its start: 0x40 in a copy at 0x9D000 becomes
  // 0x9D040.
  target += static_cast<u32>(code_phys);
  memcpy(code + jump_operand, &target, sizeof target);
}

void paging_build_l5_top_table(u64 *table, u64 l4) {
  memset(table, 0, page_size_4k);
  table[0] = l4 | top_table_entry_flags;
}

u64 paging_l4_table_of(const u64 *l5_table, u64 address_mask) {
  return l5_table[0] & address_mask & ~page_offset_mask;
}

}  // namespace orvex
