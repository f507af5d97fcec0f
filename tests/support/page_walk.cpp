/*
 * Translates a virtual address through x86 page tables held in the current fake physical memory,
 * stopping at the first entry that is not present or is a leaf.
 */
#include "tests/support/page_walk.h"

#include <cstring>

#include "tests/support/fake_phys_mem.h"

namespace orvex::test {

page_walk_result page_walk(u64 root, u64 virt, bool five_level, u64 address_mask) {
  constexpr u64 present = 1, large = 1ull << 7;
  const unsigned shifts[] = {48, 39, 30, 21, 12};
  page_walk_result result;
  u64 table = root;
  // Four-level walks skip shift 48, but depth still starts at 0, so table_entries[0] is the top
  // table's entry either way.
  for (unsigned level = five_level ? 0 : 1, depth = 0; level < 5; ++level, ++depth) {
    const u64 index = (virt >> shifts[level]) & 511;
    u64 entry;
    std::memcpy(&entry, fake_phys_mem::current()->translate(table + index * 8, 8), 8);
    result.table_entries[depth] = entry;
    if (!(entry & present))
      return result;
    const u64 size = 1ull << shifts[level];
    const bool leaf = level == 4 || ((level == 2 || level == 3) && (entry & large));
    if (leaf) {
      result.mapped = true;
      result.leaf = entry;
      result.page_size = size;
      // For a 2 MiB page the low 21 bits come from virt: 0x212345 contributes 0x12345.
      result.phys = (entry & address_mask & ~(size - 1)) | (virt & (size - 1));
      return result;
    }
    table = entry & address_mask;
  }
  return result;
}

}  // namespace orvex::test
