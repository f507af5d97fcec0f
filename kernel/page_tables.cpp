#include "kernel/page_tables.h"

#include "kernel/early_text.h"
#include "kernel/klib.h"
#include "orvex/round.h"

namespace orvex::kernel {
namespace {

constexpr u32 bits_per_level = pud_shift - pmd_shift;

KERNEL_EARLY_TEXT u32 index_at(u64 virt, u32 level) {
  // level 1 is the page directory, whose entries map 2 MiB each; the root
  // is level 3 (PML4) or 4 (PML5)
  return static_cast<u32>(virt >> (pmd_shift + bits_per_level * (level - 1))) & (entries_per_table - 1);
}

// The next table under `entry`, taken from the pool when there is none yet.
KERNEL_EARLY_TEXT page_table *next_table(kernel_page_tables *tables, u64 *entry) {
  if (*entry & pte_present) {
    return reinterpret_cast<page_table *>(*entry & pte_address_mask);
  }
  if (tables->pool_used == page_table_pool_pages) {
    return nullptr;
  }
  page_table *table = &tables->pool[tables->pool_used++];
  kmemset(table, 0, sizeof(*table));
  *entry = reinterpret_cast<u64>(table) | pte_present | pte_writable;
  return table;
}

// The range lies in one half of the canonical address space of this depth.
KERNEL_EARLY_TEXT bool canonical_range(u64 first, u64 last, u32 levels) {
  u32 shift = pmd_shift + bits_per_level * (levels - 1) - 1;  // 47 or 56
  u64 top_first = first >> shift, top_last = last >> shift;
  u64 all_ones = ~0ull >> shift;
  return top_first == top_last && (top_first == 0 || top_first == all_ones);
}

KERNEL_EARLY_TEXT u64 *directory_entry(kernel_page_tables *tables, u64 virt) {
  page_table *table = &tables->root;
  for (u32 level = tables->levels - 1; level >= 2 && table != nullptr; --level) {
    table = next_table(tables, &table->entry[index_at(virt, level)]);
  }
  return table == nullptr ? nullptr : &table->entry[index_at(virt, 1)];
}

}  // namespace

KERNEL_EARLY_TEXT void page_tables_init(kernel_page_tables *tables, u32 levels) {
  kmemset(&tables->root, 0, sizeof(tables->root));
  tables->levels = levels;
  tables->pool_used = 0;
  tables->refused = 0;
}

KERNEL_EARLY_TEXT bool page_tables_map(kernel_page_tables *tables, u64 virt, u64 phys, u64 size) {
  if (size == 0) {
    return true;
  }
  // A range that wraps, is not canonical or reaches past what an entry can
  // address would overwrite mappings elsewhere: refuse it whole.
  if (virt + (size - 1) < virt || phys + (size - 1) < phys || phys + (size - 1) > pte_address_mask ||
      !canonical_range(virt, virt + (size - 1), tables->levels)) {
    ++tables->refused;
    return false;
  }
  u64 first = round_down(virt, pmd_size);
  u64 last = round_down(virt + size - 1, pmd_size);
  u64 target = round_down(phys, pmd_size);
  for (u64 page = first;; page += pmd_size, target += pmd_size) {
    u64 *entry = directory_entry(tables, page);
    if (entry == nullptr) {
      ++tables->refused;
      return false;
    }
    *entry = target | pte_present | pte_writable | pte_page_size;
    if (page == last) {
      return true;
    }
  }
}

u64 *page_tables_directory_entry(kernel_page_tables *tables, u64 virt) {
  if (!canonical_range(virt, virt, tables->levels))
    return nullptr;
  return directory_entry(tables, virt);
}

}  // namespace orvex::kernel
