/*
 * Runs kernel helpers on the host: the CRC-32 against zlib, the page table builder against a
 * software table walk, and the report line formatter against exact text. The page table tests run
 * once with 4 and once with 5 levels, and judge a mapping by what translate finds in the finished
 * tables. The report tests receive their output through capture, which leaves the last emitted
 * text in a global string.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/page_tables.h"
#include "kernel/report_line.h"
#include "kernel/unaccepted_report.h"
#include "orvex/crc32.h"

namespace orvex::kernel {
namespace {

// ---------------------------------------------------------------- CRC-32

TEST(KernelCrc32, EqualsZlib) {
  std::vector<u8> data(100'003);
  u32 x = 1;
  // A fixed seed keeps the bytes the same in each run. The u32 product wraps by design, and bits
  // 16 to 23 become the byte.
  for (u8 &b : data) b = static_cast<u8>((x = x * 1103515245u + 12345u) >> 16);
  for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{255}, size_t{4096}, data.size()}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(crc32_update(0, data.data(), length), crc32(0, data.data(), static_cast<uInt>(length)));
  }
  // Continued in two parts, as over a command line read in pieces.
  u32 first = crc32_update(0, data.data(), 1000);
  // The first result is passed back in as the start value, so 1000 and then 5000 bytes must equal
  // one pass over 6000.
  EXPECT_EQ(crc32_update(first, data.data() + 1000, 5000), crc32(0, data.data(), 6000));
}

TEST(KernelCrc32, KnownValue) {
  const char *text = "123456789";
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const u8 *>(text), 9), 0xCBF4'3926u);
}

// ---------------------------------------------------------- page tables

// Walks the tables like the processor: the physical address `virt` maps
// to, or ~0 when it is not mapped.
u64 translate(const kernel_page_tables &t, u64 virt) {
  // The loop below visits shifts 39 and 30 with four levels, or 48, 39 and 30 with five, and
  // leaves table at the page directory.
  const page_table *table = &t.root;
  // PML5 (with five levels), PML4, PDPT: 9 address bits each above the PD's
  for (u32 shift = t.levels == 5 ? 48 : 39; shift >= 30; shift -= 9) {
    u64 entry = table->entry[(virt >> shift) & 511];
    if (!(entry & pte_present)) return ~0ull;
    // The masked entry is used directly as a host pointer, which works because the tables link to
    // each other by their addresses in this process.
    table = reinterpret_cast<const page_table *>(entry & pte_address_mask);
  }
  u64 entry = table->entry[(virt >> 21) & 511];
  // A present entry without the page size bit would point to a further table. It counts as
  // unmapped, since only 2 MiB pages are expected.
  if (!(entry & pte_present) || !(entry & pte_page_size)) return ~0ull;
  return (entry & pte_address_mask) + (virt & (pmd_size - 1));
}

// The parameter is the number of paging levels. Each test gets newly initialized tables, so the
// refused and pool_used counts start afresh.
class KernelPageTables : public ::testing::TestWithParam<u32> {
 protected:
  std::unique_ptr<kernel_page_tables> tables = std::make_unique<kernel_page_tables>();
  void SetUp() override { page_tables_init(tables.get(), GetParam()); }
};

TEST_P(KernelPageTables, IdentityAndHighHalf) {
  constexpr u64 phys = 0x1'2340'0000;            // above 4 GiB
  constexpr u64 virt = 0xffff'ffff'bb40'0000;    // a relocated virtual base
  // Slightly more than one 2 MiB page, so two pages are mapped and the mapping ends at offset
  // 0x40'0000.
  constexpr u64 extent = 0x22a000;
  ASSERT_TRUE(page_tables_identity(tables.get(), 0, 0x1'0000'0000));
  ASSERT_TRUE(page_tables_identity(tables.get(), phys, extent));
  ASSERT_TRUE(page_tables_map(tables.get(), virt, phys, extent));
  EXPECT_EQ(translate(*tables, 0), 0u);
  EXPECT_EQ(translate(*tables, 0xffff'ffff), 0xffff'ffffu);
  EXPECT_EQ(translate(*tables, 0x1'0000'0000), ~0ull);
  EXPECT_EQ(translate(*tables, phys + 0x1234), phys + 0x1234);
  EXPECT_EQ(translate(*tables, virt + extent - 1), phys + extent - 1);
  // Whole 2 MiB pages: the last page is mapped to its end, nothing beyond it.
  EXPECT_EQ(translate(*tables, virt + 0x3f'ffff), phys + 0x3f'ffff);
  EXPECT_EQ(translate(*tables, virt + 0x40'0000), ~0ull);
  EXPECT_EQ(translate(*tables, virt - 1), ~0ull);
  EXPECT_EQ(tables->refused, 0u);
}

TEST_P(KernelPageTables, UnalignedRangeCoversEveryTouchedPage) {
  // The 0x20 bytes run from 0x2'001f'fff0 to 0x2'0020'000f and straddle a 2 MiB boundary, so both
  // pages must be mapped.
  ASSERT_TRUE(page_tables_identity(tables.get(), 0x2'001f'fff0, 0x20));
  EXPECT_EQ(translate(*tables, 0x2'0000'0000), 0x2'0000'0000u);
  EXPECT_EQ(translate(*tables, 0x2'0020'000f), 0x2'0020'000fu);
  EXPECT_EQ(translate(*tables, 0x2'0040'0000), ~0ull);
}

TEST_P(KernelPageTables, PoolExhaustionIsRefusedAndCounted) {
  // Every range 512 GiB apart needs its own tables until the pool runs out.
  bool refused = false;
  // i starts at 1 and stays below 64, so the highest address is under 2^45 and canonical. Only a
  // lack of tables can cause the refusal, and the loop stops at the first one, hence the count of
  // 1.
  for (u64 i = 1; i < 64 && !refused; ++i) {
    refused = !page_tables_identity(tables.get(), i << 39, 0x1000);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(tables->refused, 1u);
  EXPECT_EQ(tables->pool_used, page_table_pool_pages);
}

INSTANTIATE_TEST_SUITE_P(Levels, KernelPageTables, ::testing::Values(4u, 5u));

// --------------------------------------------------------- report lines

std::string emitted;
// assign replaces the earlier text, so a test sees only the last call.
void capture(const char *text, size_t length) { emitted.assign(text, length); }

TEST(KernelReportLine, Format) {
  report_line line;
  report_begin(&line, "entry");
  report_hex(&line, "output", 0x100'0000);
  report_hex(&line, "zero", 0);
  report_dec(&line, "len", 1234);
  report_text(&line, "status", "ok");
  report_emit(&line, capture);
  EXPECT_EQ(emitted, "KP entry output=0x1000000 zero=0x0 len=1234 status=ok\n");

  // The same line object is used again. The expected text shows that beginning a line drops what
  // it held before.
  report_begin_indexed(&line, "e820", 12);
  report_hex(&line, "addr", 0xffff'ffff'ffff'ffff);
  report_emit(&line, capture);
  EXPECT_EQ(emitted, "KP e820.12 addr=0xffffffffffffffff\n");
}

TEST(KernelReportLine, UnacceptedTable) {
  // The table ends in a bitmap, so 3 bytes are added for it, matching the size field of 3.
  alignas(8) u8 storage[sizeof(efi_unaccepted_memory) + 3] = {};
  auto *t = reinterpret_cast<efi_unaccepted_memory *>(storage);
  *t = {1, 0x20'0000, 0x1'0000'0000, 3};
  // 0x81 has 2 bits set and 0xff has 8, with a zero byte between them, which gives set=10.
  t->bitmap[0] = 0x81;
  t->bitmap[2] = 0xff;
  report_unaccepted_table(t, capture);
  EXPECT_EQ(emitted, "KP unaccepted version=1 unit=0x200000 base=0x100000000 size=0x3 set=10\n");
}

TEST(KernelReportLine, OverlongLineIsCutButEnded) {
  report_line line;
  report_begin(&line, "x");
  // Each field adds 15 characters, 600 in all. The line must be cut to exactly its capacity, with
  // the newline as its last character.
  for (int i = 0; i < 40; ++i) report_hex(&line, "key", 0x1234'5678);
  report_emit(&line, capture);
  EXPECT_EQ(emitted.size(), report_line_capacity);
  EXPECT_EQ(emitted.back(), '\n');
}

}  // namespace
}  // namespace orvex::kernel

namespace orvex::kernel {
namespace {

TEST_P(KernelPageTables, RangesThatCannotBeMappedAreRefusedWhole) {
  ASSERT_TRUE(page_tables_identity(tables.get(), 0, 0x20'0000));
  const u64 beyond = GetParam() == 5 ? 1ull << 56 : 1ull << 47;  // first non-canonical address
  struct range {
    u64 virt, phys, size;
  };
  // In order: a start outside the canonical range, a range that runs into it, one that wraps past
  // 2^64, and a physical address that needs more than 52 bits.
  for (const range &r : {range{beyond, beyond, 0x1000}, range{beyond - 0x1000, beyond - 0x1000, 0x2000},
                         range{~0ull - 0xfff, 0, 0x2000}, range{0xffff'ffff'8000'0000, 1ull << 52, 0x1000}}) {
    EXPECT_FALSE(page_tables_map(tables.get(), r.virt, r.phys, r.size));
  }
  EXPECT_EQ(tables->refused, 4u);
  // The low mapping is intact: nothing was written for the refused ranges.
  EXPECT_EQ(translate(*tables, 0x1234), 0x1234u);
  // The low mapping took a PDPT and a page directory, plus a PML4 with five levels. The root is
  // not counted, and the refusals took nothing from the pool.
  EXPECT_EQ(tables->pool_used, GetParam() == 5 ? 3u : 2u);
}

}  // namespace
}  // namespace orvex::kernel
