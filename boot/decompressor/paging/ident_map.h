#pragma once
// The identity-mapping builder and its page-table pool: 2 MiB pages (1 GiB
// where allowed) in a table tree of four or five levels, tables taken from a
// caller's allocator.
#include "boot/common/pgtable.h"
#include "orvex/types.h"

namespace orvex {

struct x86_mapping_info {
  void *(*alloc_pgt_page)(void *context);  // one zeroed 4 KiB table, or null when none is left
  void (*free_pgt_page)(void *page, void *context);  // unused here: tables are never returned
  void *context;
  unsigned long page_flag;    // flags of a leaf entry
  unsigned long offset;       // virtual minus physical address (0 for an identity map)
  bool direct_gbpages;        // 1 GiB leaves allowed
  unsigned long kernpg_flag;  // flags of an entry pointing to a table; 0 means the default
};

struct pgt_pool_record {
  u64 pool_base;  // physical address of the first pool page
  u64 pool_size;  // bytes
  u64 pool_used;  // bytes handed out
};

// context: the pgt_pool_record to draw from. The pool is zeroed as a whole
// when it is set up, so pages are handed out as they are.
void *pgt_pool_alloc_page(void *context);

// Each fills the table at its page for [addr, end), allocating lower tables as
// needed, and never overwrites an entry that already maps something.
void ident_pmd_init(x86_mapping_info *info, pteval_t *pmd_page, u64 addr, u64 end);
int ident_pud_init(x86_mapping_info *info, pteval_t *pud_page, u64 addr, u64 end);
int ident_p4d_init(x86_mapping_info *info, pteval_t *p4d_page, u64 addr, u64 end);

// Maps [pstart + offset, pend + offset) under pgd_page: 0, or -nomem when the
// allocator runs dry (entries written before that stay).
int kernel_ident_mapping_init(x86_mapping_info *info, pteval_t *pgd_page, u64 pstart, u64 pend);

}  // namespace orvex
