#pragma once
// Attribute changes of single 4 KiB pages of the boot identity map, splitting
// the covering 2 MiB page when needed and keeping SEV-SNP page state in step.
#include "boot/common/pgtable.h"
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 cache_line_size = 64;

// The entry that maps address gets the bits of set and loses those of clear:
// 0, or -nomem when a split needs a table and the pool is empty (nothing changed).
int page_set_clear_attrs(u64 address, pteval_t set, pteval_t clear);
int page_set_decrypted(u64 address);
int page_set_encrypted(u64 address);
int page_set_non_present(u64 address);

}  // namespace orvex
