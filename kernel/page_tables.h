#pragma once
// The kernel proper's own page tables: 2 MiB pages only, table pages taken
// from a fixed pool inside the record. Every address stored in an entry is
// the address at which the record is reached while it is built (the
// physical one in the kernel proper, which runs identity-mapped then).
#include "orvex/types.h"
#include "orvex/x86_paging.h"

namespace orvex::kernel {

inline constexpr u32 page_table_pool_pages = 32;

struct alignas(page_size_4k) page_table {
  u64 entry[entries_per_table];
};
static_assert(sizeof(page_table) == page_size_4k);

struct kernel_page_tables {
  page_table root;  // PML5 with 5-level paging, else PML4
  page_table pool[page_table_pool_pages];
  u32 levels;       // 4 or 5
  u32 pool_used;
  u32 refused;      // mappings given up because the pool ran out
};

void page_tables_init(kernel_page_tables *tables, u32 levels);
// Maps [virt, virt + size) to [phys, ...), widened to whole 2 MiB pages
// (virt and phys must agree modulo 2 MiB). False when the pool ran out.
bool page_tables_map(kernel_page_tables *tables, u64 virt, u64 phys, u64 size);
inline bool page_tables_identity(kernel_page_tables *tables, u64 addr, u64 size) {
  return page_tables_map(tables, addr, addr, size);
}
// The page-directory entry that maps virt (each maps 2 MiB), with the tables
// above it made as needed; null when the pool ran out or virt is not
// canonical. The caller may point it at a table of 4 KiB pages.
u64 *page_tables_directory_entry(kernel_page_tables *tables, u64 virt);
// The value for CR3.
inline u64 page_tables_root(const kernel_page_tables *tables) { return reinterpret_cast<u64>(&tables->root); }

}  // namespace orvex::kernel
