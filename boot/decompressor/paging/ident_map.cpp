/*
 * Builds a page-table tree of four or five levels in which a physical range appears at its address
 * plus an offset. Control descends from kernel_ident_mapping_init through the P4D and PUD routines
 * to the PMD one; each level above the PMD cuts the range at its own entry boundaries and hands
 * the pieces down, and a failed allocation travels back up as -nomem. Tables come from the
 * allocator in the mapping info, such as pgt_pool_alloc_page. Present tables are reused, so later
 * calls can extend a tree that is already in use.
 */
#include "boot/decompressor/paging/ident_map.h"

#include "boot/coco/sev_hooks.h"
#include "boot/common/phys_addr.h"
#include "orvex/errno.h"

namespace orvex {

namespace {

pteval_t *entry_table(pteval_t entry) { return phys_ptr<pteval_t>(entry_table_address(entry)); }

pteval_t *alloc_table(x86_mapping_info *info) {
  return static_cast<pteval_t *>(info->alloc_pgt_page(info->context));
}

}  // namespace

void *pgt_pool_alloc_page(void *context) {
  auto *pool = static_cast<pgt_pool_record *>(context);
  // Only the start of the page is compared with the size, so the pool must be a multiple of 4 KiB
  // or its last page would reach past the end.
  if (pool->pool_used >= pool->pool_size)
    return nullptr;
  const u64 page = pool->pool_base + pool->pool_used;
  pool->pool_used += page_size_4k;
  return phys_to_virt(page);
}

void ident_pmd_init(x86_mapping_info *info, pteval_t *pmd_page, u64 addr, u64 end) {
  for (addr = round_down(addr, pmd_size); addr < end; addr += pmd_size) {
    pteval_t *pmd = pmd_page + table_index(addr, pmd_shift);
    // An occupied slot keeps its address and flags, so a range that overlaps an earlier one can be
    // mapped again without undoing a split or an attribute change.
    if (!(*pmd & pmd_in_use_bits))
      *pmd = (addr - info->offset) | info->page_flag;
    // Here the addition would wrap to 0, and the loop would start again at the bottom.
    if (addr + pmd_size < addr)  // the last 2 MiB of the address space
      break;
  }
}

int ident_pud_init(x86_mapping_info *info, pteval_t *pud_page, u64 addr, u64 end) {
  for (u64 next; addr < end; addr = next) {
    next = step_end(addr, pud_size, end);
    pteval_t *pud = pud_page + table_index(addr, pud_shift);
    if (*pud & pte_page_size)
      continue;  // a 1 GiB page already
    // A 1 GiB leaf needs an empty entry and a piece that fills it: 0x40000000 to 0x80000000
    // qualifies, while a piece ending at 0x7FE00000 gets a table of 2 MiB pages instead.
    if (info->direct_gbpages && !(*pud & pte_present) && (addr % pud_size) == 0 && (next % pud_size) == 0) {
      *pud = (addr - info->offset) | info->page_flag;
      continue;
    }
    if (*pud & pte_present) {
      ident_pmd_init(info, entry_table(*pud), addr, next);
      continue;
    }
    pteval_t *pmd = alloc_table(info);
    if (pmd == nullptr)
      return -err::nomem;
    ident_pmd_init(info, pmd, addr, next);
    *pud = virt_to_phys(pmd) | info->kernpg_flag;
  }
  return 0;
}

int ident_p4d_init(x86_mapping_info *info, pteval_t *p4d_page, u64 addr, u64 end) {
  for (u64 next; addr < end; addr = next) {
    next = step_end(addr, p4d_size, end);
    pteval_t *p4d = p4d_page + ((addr >> p4d_shift) & (ptrs_per_p4d - 1));
    if (*p4d & pte_present) {
      if (ident_pud_init(info, entry_table(*p4d), addr, next) != 0)
        return -err::nomem;
      continue;
    }
    pteval_t *pud = alloc_table(info);
    if (pud == nullptr)
      return -err::nomem;
    // The new table is linked even when filling it failed, so that the entries already written
    // stay reachable; the error is returned after that.
    const int result = ident_pud_init(info, pud, addr, next);
    *p4d = virt_to_phys(pud) | info->kernpg_flag;
    if (result != 0)
      return -err::nomem;
  }
  return 0;
}

int kernel_ident_mapping_init(x86_mapping_info *info, pteval_t *pgd_page, u64 pstart, u64 pend) {
  u64 addr = pstart + info->offset;
  const u64 end = pend + info->offset;
  if (info->kernpg_flag == 0)
    info->kernpg_flag = boot_encryption_mask | kernpg_default_flags;

  const u64 top_step = 1ull << pgdir_shift;
  for (u64 next; addr < end; addr = next) {
    next = step_end(addr, top_step, end);
    pteval_t *pgd = pgd_page + table_index(addr, pgdir_shift);
    if (!pgtable_l5_enabled) {
      // Four levels: the top-level entry is the P4D entry (index 0 of a one-entry table).
      if (ident_p4d_init(info, pgd, addr, next) != 0)
        return -err::nomem;
      continue;
    }
    if (*pgd & pte_present) {
      if (ident_p4d_init(info, entry_table(*pgd), addr, next) != 0)
        return -err::nomem;
      continue;
    }
    pteval_t *p4d = alloc_table(info);
    if (p4d == nullptr)
      return -err::nomem;
    const int result = ident_p4d_init(info, p4d, addr, next);
    *pgd = virt_to_phys(p4d) | info->kernpg_flag;
    if (result != 0)
      return -err::nomem;
  }
  return 0;
}

}  // namespace orvex
