#pragma once
// x86-64 page-table entries as the decompressor builds them: flag bits, the
// fixed geometry of the lower levels and the paging-depth globals that decide
// the geometry of the top.
#include "orvex/types.h"

namespace orvex {

using pteval_t = u64;

inline constexpr pteval_t pte_present = 1ull << 0;
inline constexpr pteval_t pte_writable = 1ull << 1;
inline constexpr pteval_t pte_user = 1ull << 2;
inline constexpr pteval_t pte_accessed = 1ull << 5;
inline constexpr pteval_t pte_dirty = 1ull << 6;
inline constexpr pteval_t pte_page_size = 1ull << 7;  // 2 MiB in a PMD entry, 1 GiB in a PUD entry
inline constexpr pteval_t pte_global = 1ull << 8;

// A table entry (pointing to a lower table) and a large-page leaf.
inline constexpr pteval_t kernpg_default_flags = pte_present | pte_writable | pte_accessed | pte_dirty;  // 0x63
inline constexpr pteval_t large_page_flags = kernpg_default_flags | pte_page_size | pte_global;          // 0x1e3
// A PMD entry with any of these is kept as it is: it already maps something.
inline constexpr pteval_t pmd_in_use_bits = pte_present | pte_page_size | pte_global;  // 0x181

inline constexpr u64 page_size_4k = 0x1000;
inline constexpr u64 page_offset_mask = page_size_4k - 1;
inline constexpr unsigned entries_per_table = 512;
inline constexpr u64 table_index_mask = entries_per_table - 1;

inline constexpr unsigned pte_shift = 12;
inline constexpr unsigned pmd_shift = 21;
inline constexpr unsigned pud_shift = 30;
inline constexpr unsigned p4d_shift = 39;
inline constexpr u64 pmd_size = 1ull << pmd_shift;  // 2 MiB
inline constexpr u64 pud_size = 1ull << pud_shift;  // 1 GiB
inline constexpr u64 p4d_size = 1ull << p4d_shift;  // 512 GiB

inline constexpr u64 physical_mask_initial = (1ull << 52) - 1;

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
inline constexpr u64 round_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }

// The table address held in an entry.
inline u64 entry_table_address(pteval_t entry) { return entry & physical_mask & ~page_offset_mask; }

// The end of the 'size' step that contains addr, clamped to end (also when the
// step would wrap past the top of the address space).
inline constexpr u64 step_end(u64 addr, u64 size, u64 end) {
  const u64 next = round_down(addr, size) + size;
  return (next - 1 < end - 1) ? next : end;
}

}  // namespace orvex
