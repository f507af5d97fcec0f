#pragma once
// x86-64 page-table entries as the decompressor builds them: its composite
// flags and the paging-depth globals that decide the geometry of the top.
#include "orvex/round.h"
#include "orvex/types.h"
#include "orvex/x86_paging.h"

namespace orvex {

// A table entry (pointing to a lower table) and a large-page leaf.
inline constexpr pteval_t kernpg_default_flags = pte_present | pte_writable | pte_accessed | pte_dirty;  // 0x63
inline constexpr pteval_t large_page_flags = kernpg_default_flags | pte_page_size | pte_global;          // 0x1e3
// A PMD entry with any of these is kept as it is: it already maps something.
inline constexpr pteval_t pmd_in_use_bits = pte_present | pte_page_size | pte_global;  // 0x181

inline constexpr u64 physical_mask_initial = physical_address_mask;

// Paging-depth globals: the 4-level values until the depth switch picks five.
// They live in initialised data so they survive the image's self-copy.
inline constexpr u32 pgdir_shift_4level = 39;
inline constexpr u32 pgdir_shift_5level = 48;
inline constexpr u32 ptrs_per_p4d_4level = 1;
inline constexpr u32 ptrs_per_p4d_5level = 512;
extern u32 pgtable_l5_enabled;
extern u32 pgdir_shift;
extern u32 ptrs_per_p4d;

// Address bits of an entry; the encryption bit is removed once the mask is known.
extern u64 physical_mask;
// The 4-level values and the full address mask.
void pgtable_reset();

inline constexpr u64 table_index(u64 addr, unsigned shift) { return (addr >> shift) & table_index_mask; }

// The table address held in an entry.
inline u64 entry_table_address(pteval_t entry) { return entry & physical_mask & ~page_offset_mask; }

// The end of the 'size' step that contains addr, clamped to end (also when the
// step would wrap past the top of the address space).
inline constexpr u64 step_end(u64 addr, u64 size, u64 end) {
  const u64 next = round_down(addr, size) + size;
  return (next - 1 < end - 1) ? next : end;
}

}  // namespace orvex
