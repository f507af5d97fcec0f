#pragma once
// A software page walk over tables in fake physical memory, for tests that
// check what a table tree maps.
#include "orvex/types.h"

namespace orvex::test {

struct page_walk_result {
  bool mapped = false;
  u64 phys = 0;       // the address the walk lands on
  u64 page_size = 0;  // 4 KiB, 2 MiB or 1 GiB
  u64 leaf = 0;       // the leaf entry
  u64 table_entries[5] = {};  // the entry read at each level, top first
};

inline constexpr u64 page_walk_default_address_mask = 0x000F'FFFF'FFFF'F000;

// Walks from the top-level table at root (physical) with four or five levels.
page_walk_result page_walk(u64 root, u64 virt, bool five_level,
                           u64 address_mask = page_walk_default_address_mask);

}  // namespace orvex::test
