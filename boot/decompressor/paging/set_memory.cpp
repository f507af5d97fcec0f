#include "boot/decompressor/paging/set_memory.h"

#include "boot/coco/sev_hooks.h"
#include "boot/common/phys_addr.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "orvex/errno.h"
#include "orvex/x86_insn.h"

namespace orvex {

namespace {

pteval_t *entry_table(pteval_t entry) { return phys_ptr<pteval_t>(entry_table_address(entry)); }

void reload_boot_map() { write_cr3(virt_to_phys(boot_pgt_root)); }

// The PMD entry covering address, walking without allocating: the caller has
// made sure the 2 MiB around it is mapped.
pteval_t *find_pmd_entry(u64 address) {
  pteval_t *p4d = boot_pgt_root + table_index(address, pgdir_shift);
  if (pgtable_l5_enabled)
    p4d = entry_table(*p4d) + ((address >> p4d_shift) & (ptrs_per_p4d - 1));
  pteval_t *pud = entry_table(*p4d) + table_index(address, pud_shift);
  return entry_table(*pud) + table_index(address, pmd_shift);
}

// Replaces the 2 MiB page at *pmd by a table of 4 KiB pages with the map's
// current leaf flags; returns the new table, or null when the pool is empty.
pteval_t *split_large_page(pteval_t *pmd, u64 address) {
  auto *pte = static_cast<pteval_t *>(boot_mapping_info.alloc_pgt_page(boot_mapping_info.context));
  if (pte == nullptr)
    return nullptr;
  const u64 base = round_down(address, pmd_size);
  const pteval_t flags = boot_mapping_info.page_flag & ~pte_page_size;
  for (u64 i = 0; i < entries_per_table; ++i)
    pte[i] = (base + i * page_size_4k) | flags;
  *pmd = virt_to_phys(pte) | boot_mapping_info.kernpg_flag;
  reload_boot_map();
  return pte;
}

void flush_page_from_caches(u64 page) {
  mfence();
  for (u64 line = 0; line < page_size_4k; line += cache_line_size)
    clflush(phys_to_virt(page + line));
}

}  // namespace

int page_set_clear_attrs(u64 address, pteval_t set, pteval_t clear) {
  // An unmapped address faults here and the page-fault handler maps its 2 MiB.
  (void)read_mapped_u64(address);

  pteval_t *pmd = find_pmd_entry(address);
  pteval_t *table = (*pmd & pte_page_size) ? split_large_page(pmd, address) : entry_table(*pmd);
  if (table == nullptr)
    return -err::nomem;
  pteval_t *pte = table + table_index(address, pte_shift);
  const u64 page = round_down(address, page_size_4k);

  if ((set | clear) & boot_encryption_mask) {
    flush_page_from_caches(page);
    // Shared before the mapping loses the encryption bit.
    if (clear & boot_encryption_mask)
      snp_page_make_shared(page);
  }

  *pte = (*pte | set) & ~clear;

  // Private only once the mapping carries the encryption bit again.
  if (set & boot_encryption_mask)
    snp_page_make_private(page);

  reload_boot_map();
  return 0;
}

int page_set_decrypted(u64 address) { return page_set_clear_attrs(address, 0, boot_encryption_mask); }

int page_set_encrypted(u64 address) { return page_set_clear_attrs(address, boot_encryption_mask, 0); }

int page_set_non_present(u64 address) { return page_set_clear_attrs(address, 0, pte_present); }

}  // namespace orvex
