// Whether a range lies in the memory an e820 table describes.
#include "orvex/e820_cover.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(E820Covers, RangesAgainstATableWithAbuttingEntriesAndAHole) {
  boot_params bp{};
  // Listed out of order on purpose: [1 MiB, 16 MiB) RAM after [16 MiB, 32 MiB)
  // RAM, a reserved page at 0xfeffc000, and a hole in between.
  bp.e820_table[0] = {0x100'0000, 0x100'0000, E820_TYPE_RAM};
  // This entry ends at 0x100'0000, exactly where entry 0 starts. A range from 0xff'0000 across
  // that border begins here and ends in the earlier entry, so a single forward pass over the table
  // would not find it covered.
  bp.e820_table[1] = {0x10'0000, 0xf0'0000, E820_TYPE_RAM};
  bp.e820_table[2] = {0xfeff'c000, 0x4000, E820_TYPE_RESERVED};
  bp.e820_table[3] = {0x4000'0000, 0, E820_TYPE_RAM};  // empty: covers nothing
  bp.e820_entries = 4;
  struct cover_case {
    const char *what;
    u64 start, size;
    e820_cover_kind kind;
    bool covered;
  };
  // RAM ends at 0x200'0000, exclusive: 0x10'0000 plus 0x1f0'0000 just reaches it, and one more
  // byte fails. The size 0x1'0000'0000 would become 0 if cut to 32 bits and then pass as a single
  // byte. The wrapping range would end at 0x1000 after overflow, so a plain comparison of ends
  // could be misled.
  const cover_case cases[] = {
      {"inside one entry", 0x20'0000, 0x1000, e820_cover_kind::ram_only, true},
      {"across two abutting entries", 0xff'0000, 0x2'0000, e820_cover_kind::ram_only, true},
      {"to the last byte of RAM", 0x10'0000, 0x1f0'0000, e820_cover_kind::ram_only, true},
      {"one byte past RAM", 0x10'0000, 0x1f0'0001, e820_cover_kind::ram_only, false},
      {"a size beyond memory", 0x100'0000, 0x1'0000'0000, e820_cover_kind::ram_only, false},
      {"in the hole", 0x8000'0000, 0x10, e820_cover_kind::any_type, false},
      {"reserved memory is no RAM", 0xfeff'c000, 0x10, e820_cover_kind::ram_only, false},
      {"reserved memory holds tables", 0xfeff'c000, 0x10, e820_cover_kind::any_type, true},
      {"at an empty entry", 0x4000'0000, 1, e820_cover_kind::any_type, false},
      {"a size of 0 asks about one byte", 0x1ff'ffff, 0, e820_cover_kind::ram_only, true},
      {"a wrapping range", 0xffff'ffff'ffff'f000, 0x2000, e820_cover_kind::any_type, false},
  };
  for (const cover_case &c : cases)
    EXPECT_EQ(e820_covers(&bp, c.start, c.size, c.kind), c.covered) << c.what;
}

// Start plus size is 2^64 here and wraps to 0, for the entry as well as for the range asked about.
// Coverage must therefore not depend on comparing exclusive ends.
TEST(E820Covers, AnEntryReachingTheTopOfTheAddressSpace) {
  boot_params bp{};
  bp.e820_table[0] = {0xffff'ffff'ffff'0000, 0x1'0000, E820_TYPE_RAM};
  bp.e820_entries = 1;
  EXPECT_TRUE(e820_covers(&bp, 0xffff'ffff'ffff'fff0, 0x10, e820_cover_kind::ram_only));
  bp.e820_entries = 0;
  EXPECT_FALSE(e820_covers(&bp, 0x1000, 1, e820_cover_kind::any_type))
      << "an empty table covers nothing";
}

}  // namespace
}  // namespace orvex
