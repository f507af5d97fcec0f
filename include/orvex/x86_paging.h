#pragma once
// x86-64 page-table entries: flag bits and the fixed geometry of the levels.
// Assembly reads them through the generated orvex/x86_facts_asm.h.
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
inline constexpr pteval_t pte_no_execute = 1ull << 63;
inline constexpr u64 page_size_4k = 0x1000;
inline constexpr u64 page_offset_mask = page_size_4k - 1;

// The architecture's widest physical address, and the address bits of an entry.
inline constexpr unsigned physical_address_bits = 52;
inline constexpr u64 physical_address_mask = (1ull << physical_address_bits) - 1;
inline constexpr pteval_t pte_address_mask = physical_address_mask & ~page_offset_mask;
inline constexpr unsigned entries_per_table = 512;
inline constexpr u64 table_index_mask = entries_per_table - 1;

inline constexpr unsigned pte_shift = 12;
inline constexpr unsigned pmd_shift = 21;
inline constexpr unsigned pud_shift = 30;
inline constexpr unsigned p4d_shift = 39;
inline constexpr u64 pmd_size = 1ull << pmd_shift;  // 2 MiB
inline constexpr u64 pud_size = 1ull << pud_shift;  // 1 GiB
inline constexpr u64 p4d_size = 1ull << p4d_shift;  // 512 GiB

}  // namespace orvex
