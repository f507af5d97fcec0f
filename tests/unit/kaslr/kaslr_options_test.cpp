/*
 * Feeds boot command lines to kaslr_scan_options and checks the global state it leaves behind. One
 * parameterized suite compares the recorded avoid regions, the overflow flag and the physical
 * memory limit, the other the gigabyte page state and the warnings. The scan writes to globals, so
 * the cases rely on the fixture resetting them around each test. Two single tests cover a heap too
 * small for the copy and a line longer than the scan reads.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/common/cmdline_lookup.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace orvex {
namespace {

using test::gib;
using test::mib;

// The value the fixture puts into phys_mem_limit, so a case that expects it says the command line
// did not lower the limit.
constexpr u64 limit_64t = kaslr_phys_limit_4level;

using KaslrOptions = test::kaslr_test;

struct option_case {
  const char *cmdline;
  std::vector<mem_region> regions;  // avoid_regions[4...]
  // Set when a fifth region turns up; the four already stored stay as they are.
  bool overflow;
  u64 limit;
};

class OptionScan : public test::kaslr_test, public ::testing::WithParamInterface<option_case> {};

TEST_P(OptionScan, RecordsRegionsAndLimits) {
  const option_case &c = GetParam();
  set_cmdline(c.cmdline);
  kaslr_scan_options(boot_cmdline_address());
  // Copying memmap_region_count entries makes the comparison cover the number of regions as well
  // as their contents.
  const std::vector<mem_region> stored(avoid_regions + avoid_memmap_first,
                                       avoid_regions + avoid_memmap_first + memmap_region_count);
  EXPECT_EQ(stored, c.regions);
  EXPECT_EQ(memmap_overflow != 0, c.overflow);
  EXPECT_EQ(phys_mem_limit, c.limit);
  EXPECT_EQ(boot_heap_live_count, 0) << "the copy is released";
}

// The size stands before the separator and the address after it: 1M!16M is 1 MiB at 16 MiB. A size
// with no address lowers the limit, and the lowest wins, so 2G, 1G, 4G leaves 1G. Junk ends its
// parameter, which is why the 1M$2M behind it is not recorded.
INSTANTIATE_TEST_SUITE_P(
    Memmap, OptionScan,
    ::testing::Values(
        option_case{"memmap=64M$0x100000000", {{4 * gib, 64 * mib}}, false, limit_64t},
        option_case{"memmap=64M#0x100000000,1M!16M", {{4 * gib, 64 * mib}, {16 * mib, mib}}, false, limit_64t},
        option_case{"memmap=1G", {}, false, gib},
        option_case{"memmap=64M@1G", {}, false, limit_64t},
        option_case{"memmap=junk,1M$2M", {}, false, limit_64t},
        option_case{"memmap=2G memmap=1G memmap=4G", {}, false, gib},
        option_case{"memmap=\"64M$0x100000000\"", {{4 * gib, 64 * mib}}, false, limit_64t},
        // A reservation at 0 is avoided, not turned into a limit below it.
        option_case{"memmap=1G$0", {{0, gib}}, false, limit_64t},
        // exactmap says nothing about the placement; the entries after it count.
        option_case{"memmap=exactmap,64M$16M", {{16 * mib, 64 * mib}}, false, limit_64t},
        option_case{"memmap=1M$2M,1M$4M,1M$6M,1M$8M",
                    {{2 * mib, mib}, {4 * mib, mib}, {6 * mib, mib}, {8 * mib, mib}}, false, limit_64t},
        option_case{"memmap=1M$2M,1M$4M,1M$6M,1M$8M,1M$10M",
                    {{2 * mib, mib}, {4 * mib, mib}, {6 * mib, mib}, {8 * mib, mib}}, true, limit_64t},
        // A fifth region in its own parameter refuses the choice just the same.
        option_case{"memmap=1M$2M,1M$4M memmap=1M$6M,1M$8M memmap=1M$10M",
                    {{2 * mib, mib}, {4 * mib, mib}, {6 * mib, mib}, {8 * mib, mib}}, true, limit_64t},
        option_case{"memmap=0xffffffffffffffff$0x100000000", {{4 * gib, ~0ull}}, false, limit_64t}));

// mem= and memmap= lower the same limit: memmap=2G then mem=1G ends at 1G, and a later mem=8G does
// not raise 4G. What follows a bare -- is not scanned.
INSTANTIATE_TEST_SUITE_P(
    Mem, OptionScan,
    ::testing::Values(option_case{"mem=4G", {}, false, 4 * gib},
                      option_case{"mem=4G mem=8G", {}, false, 4 * gib},
                      option_case{"memmap=2G mem=1G", {}, false, gib},
                      option_case{"mem=nopentium mem", {}, false, limit_64t},
                      // A zero or unreadable limit is ignored and the scan goes on.
                      option_case{"mem=0 memmap=1G", {}, false, gib},
                      option_case{"mem=foo memmap=64M$1G", {{gib, 64 * mib}}, false, limit_64t},
                      option_case{"quiet -- memmap=1G", {}, false, limit_64t},
                      option_case{"  \t mem=3G", {}, false, 3 * gib}));

struct hugepage_case {
  const char *cmdline;
  u64 reserved;
  bool selected;
  int warnings;
};

class HugepageOptions : public test::kaslr_test, public ::testing::WithParamInterface<hugepage_case> {};

TEST_P(HugepageOptions, CountOnlyAfterAGigabytePageSize) {
  const hugepage_case &c = GetParam();
  set_cmdline(c.cmdline);
  kaslr_scan_options(boot_cmdline_address());
  EXPECT_EQ(gb_pages_reserved, c.reserved);
  EXPECT_EQ(gb_pagesize_selected != 0, c.selected);
  std::string expected;
  // The console text is compared whole, so a case with no warnings also checks that nothing was
  // printed.
  for (int i = 0; i < c.warnings; ++i)
    expected += "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n";
  EXPECT_EQ(console.text(), expected);
}

// A count is taken only while 1G is the selected size. With hugepagesz=1G hugepages=2
// hugepagesz=2M hugepages=7 the 2 is kept, then 2M clears the selection and the 7 is dropped.
INSTANTIATE_TEST_SUITE_P(
    Forms, HugepageOptions,
    ::testing::Values(hugepage_case{"hugepagesz=1G hugepages=3", 3, true, 0},
                      hugepage_case{"hugepages=3 hugepagesz=1G", 0, true, 0},
                      hugepage_case{"hugepagesz=1G hugepagesz=1G", 0, true, 1},
                      hugepage_case{"hugepagesz=1G hugepages=0x10", 16, true, 0},
                      hugepage_case{"hugepagesz=1G hugepages=2 hugepagesz=2M hugepages=7", 2, false, 0},
                      hugepage_case{"hugepagesz=2M hugepages=5", 0, false, 0},
                      hugepage_case{"hugepagesz=1G default_hugepages=9", 0, true, 0},
                      hugepage_case{"hugepagesz hugepagesz=1G hugepages", 0, true, 0}));

TEST_F(KaslrOptions, ACommandLineCopyThatDoesNotFitIsFatal) {
  set_cmdline(std::string(100, 'x'));
  boot_heap_end = boot_heap_start + 64;  // too small for the copy
  EXPECT_THROW(kaslr_scan_options(boot_cmdline_address()), test::boot_halted);
  EXPECT_EQ(console.text(), "\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted");
}

TEST_F(KaslrOptions, OnlyTheFirst2047BytesAreScanned) {
  // 2044 spaces and the three letters of "mem" make 2047 bytes, which leaves a parameter without a
  // value.
  std::string line(2044, ' ');
  line += "mem=1G";  // only "mem" lies inside the 2047 bytes
  line += " mem=2G";
  set_cmdline(line);
  kaslr_scan_options(boot_cmdline_address());
  EXPECT_EQ(phys_mem_limit, limit_64t);
}

}  // namespace
}  // namespace orvex
