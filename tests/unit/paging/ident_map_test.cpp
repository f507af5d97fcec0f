// The identity-mapping builder over a page-table pool in fake physical memory.
#include "boot/decompressor/paging/ident_map.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "boot/coco/sev_hooks.h"
#include "tests/support/page_walk.h"
#include "tests/unit/paging/paging_test_env.h"

namespace orvex::test {
namespace {

// Drives kernel_ident_mapping_init directly, without the boot code around it. make_pool sets up a
// pool, the mapping options and a root table; a test then maps ranges and checks the result by
// walking from that root and by counting the pages the pool gave out. The paging depth is a global
// that both the builder and the walk depend on, so a five-level test sets it before mapping
// anything.
constexpr u64 pool_phys = 0x80'0000;

class ident_map_test : public paging_env {
 protected:
  // The root is the pool's first page, so a pool of n pages leaves n - 1 for lower tables. Pages
  // are handed out uncleared, so the builder depends on the pool memory being zero beforehand.
  // Calling this again starts over with a new pool, options and root.
  void make_pool(u64 pages, u64 base = pool_phys) {
    mem.add(base, pages * page_size_4k);
    pool = {base, pages * page_size_4k, 0};
    info = {};
    info.alloc_pgt_page = pgt_pool_alloc_page;
    info.context = &pool;
    info.page_flag = large_page_flags;
    info.kernpg_flag = kernpg_default_flags;
    root = static_cast<pteval_t *>(pgt_pool_alloc_page(&pool));
  }
  u64 root_phys() const { return virt_to_phys(root); }
  u64 tables_used() const { return pool.pool_used / page_size_4k - 1; }  // beyond the root
  page_walk_result walk(u64 va) const { return page_walk(root_phys(), va, pgtable_l5_enabled != 0); }

  pgt_pool_record pool{};
  x86_mapping_info info{};
  pteval_t *root = nullptr;
};

TEST_F(ident_map_test, PoolHandsOutConsecutivePagesUntilItsSizeAsTheyAre) {
  // One page more than the pool's size is backed, so the null result comes from pool_size and not
  // from the end of the memory. The refused call leaves pool_used as it was.
  mem.add(pool_phys, 3 * page_size_4k);
  mem.fill(pool_phys, 3 * page_size_4k, 0xAB);
  pgt_pool_record p{pool_phys, 2 * page_size_4k, 0};
  EXPECT_EQ(virt_to_phys(pgt_pool_alloc_page(&p)), pool_phys);
  u8 *second = static_cast<u8 *>(pgt_pool_alloc_page(&p));
  EXPECT_EQ(virt_to_phys(second), pool_phys + page_size_4k);
  EXPECT_EQ(second[0], 0xAB) << "pages are cleared with the pool, not one by one";
  EXPECT_EQ(pgt_pool_alloc_page(&p), nullptr);
  EXPECT_EQ(p.pool_used, 2 * page_size_4k);
}

struct range_case {
  const char *name;
  bool five_level;
  u64 start, end;
  u64 tables;  // table pages taken beside the root
};

// Test names and failure messages show the case by its name.
std::ostream &operator<<(std::ostream &os, const range_case &c) { return os << c.name; }

class ident_map_ranges : public ident_map_test, public ::testing::WithParamInterface<range_case> {};

// Every 2 MiB page touched by [start, end) is mapped 1:1 with the leaf flags,
// and the 2 MiB pages on either side are not.
TEST_P(ident_map_ranges, MapsExactlyTheTouched2MiBPages) {
  const range_case &c = GetParam();
  set_paging_depth_globals(c.five_level);
  make_pool(16);
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, c.start, c.end), 0);

  const u64 first = round_down(c.start, pmd_size);
  // Uses end - 1 because the end is exclusive: for 0x20'0000 to 0x60'0000 the last page is
  // 0x40'0000, not 0x60'0000.
  const u64 last = round_down(c.end - 1, pmd_size);
  // The exit test comes after the checks, so a range within a single page is still checked once.
  for (u64 page = first;; page += pmd_size) {
    // The offset into the page must come back in the physical address, which shows that the leaf
    // maps the page 1:1.
    const page_walk_result w = walk(page + 0x1234);
    ASSERT_TRUE(w.mapped) << std::hex << page;
    EXPECT_EQ(w.phys, page + 0x1234);
    EXPECT_EQ(w.page_size, pmd_size);
    EXPECT_EQ(w.leaf & 0xFFF, large_page_flags);
    if (page == last)
      break;
  }
  // For the range starting at 0x1F'F000 the first page is 0, and first - 1 would wrap to the top
  // of the address space.
  if (first != 0) {
    EXPECT_FALSE(walk(first - 1).mapped);
  }
  EXPECT_FALSE(walk(last + pmd_size).mapped);
  EXPECT_EQ(tables_used(), c.tables);
}

// The last number follows from the boundaries crossed. One GiB needs a PUD and a PMD table, plus a
// P4D table with five levels. Crossing 1 GiB adds a PMD table, crossing 512 GiB adds a PUD and a
// PMD table, and crossing 256 TiB doubles all three: 2 * 3 = 6.
INSTANTIATE_TEST_SUITE_P(
    shapes, ident_map_ranges,
    ::testing::Values(
        range_case{"one_byte_4l", false, 0x123'4567, 0x123'4568, 2},
        range_case{"one_byte_5l", true, 0x123'4567, 0x123'4568, 3},
        range_case{"ends_on_2mib_boundary", false, 0x20'0000, 0x60'0000, 2},
        range_case{"unaligned_both_ends", false, 0x1F'F000, 0x40'1000, 2},
        range_case{"across_1gib", false, GiB - 2 * MiB, GiB + 2 * MiB, 3},
        range_case{"across_512gib_4l", false, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 4},
        range_case{"across_512gib_5l", true, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 5},
        range_case{"whole_gib_5l", true, 3 * GiB, 4 * GiB, 3},
        range_case{"across_256tib_5l", true, 256 * TiB - 2 * MiB, 256 * TiB + 2 * MiB, 6},
        range_case{"high_in_52_bits_5l", true, 0xF'FFFF'FFE0'0000, 0xF'FFFF'FFFF'F000, 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ident_map_test, FourLevelTopEntriesAreTheP4dEntries) {
  make_pool(8);
  // 600 GiB / 512 GiB gives top index 1, with the remaining 88 GiB selecting the PUD entry.
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 600 * GiB, 600 * GiB + 1), 0);
  // Index 1 of the top table points straight at a PUD table.
  ASSERT_TRUE(root[1] & pte_present);
  const page_walk_result w = walk(600 * GiB);
  ASSERT_TRUE(w.mapped);
  EXPECT_EQ(w.table_entries[0], root[1]);
  EXPECT_EQ(tables_used(), 2u);
}

TEST_F(ident_map_test, FiveLevelTopEntriesPointToP4dTables) {
  set_paging_depth_globals(true);
  make_pool(8);
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 600 * GiB, 600 * GiB + 1), 0);
  // With five levels a top entry spans 256 TiB, so 600 GiB falls under index 0 and the 512 GiB
  // step moves down to the P4D table.
  ASSERT_TRUE(root[0] & pte_present);
  EXPECT_EQ(root[0] & 0xFFF, kernpg_default_flags);
  const auto *p4d = phys_ptr<pteval_t>(entry_table_address(root[0]));
  EXPECT_TRUE(p4d[1] & pte_present) << "P4D index is bits 39-47";
  EXPECT_TRUE(walk(600 * GiB).mapped);
}

TEST_F(ident_map_test, ExistingTablesAreReusedAndOverlapsChangeNothing) {
  make_pool(8);
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 0, 2 * MiB), 0);
  const u64 used = pool.pool_used;
  // The first 8 MiB share one PMD table, so neither this range nor the overlapping one below needs
  // another page.
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 2 * MiB, 8 * MiB), 0);
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, MiB, 3 * MiB), 0);
  EXPECT_EQ(pool.pool_used, used);
  for (u64 a = 0; a < 8 * MiB; a += pmd_size)
    EXPECT_TRUE(walk(a).mapped);
}

// A PMD entry with any of present, page size or global set is kept; anything
// else counts as empty.
TEST_F(ident_map_test, PmdEntriesInUseAreNeverOverwritten) {
  make_pool(8);
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 0, 2 * MiB), 0);
  // With four levels, table entry 0 of the walk is the top entry and entry 1 the PUD entry, whose
  // address is the PMD table.
  auto *pmd = phys_ptr<pteval_t>(walk(0).table_entries[1] & page_walk_default_address_mask);
  // One bit each, so every bit is shown to protect an entry by itself, even when the entry is not
  // present.
  const pteval_t kept[] = {0x5000 | pte_present, 0x6000 | pte_global, 0x7000 | pte_page_size};
  for (int i = 0; i < 3; ++i)
    pmd[1 + i] = kept[i];
  pmd[4] = 0x9000 | pte_writable;  // not in use
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 0, 10 * MiB), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pmd[1 + i], kept[i]);
  // Slot 4 covers 8 to 10 MiB; its writable bit alone did not reserve it, so the old value is
  // replaced completely.
  EXPECT_EQ(pmd[4], 4 * pmd_size | large_page_flags);
}

TEST_F(ident_map_test, GigabytePagesWhenAllowedAndAligned) {
  make_pool(8);
  info.direct_gbpages = true;
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, GiB, 3 * GiB + 2 * MiB), 0);
  EXPECT_EQ(walk(GiB).page_size, GiB);
  EXPECT_EQ(walk(2 * GiB + 5).page_size, GiB);
  EXPECT_EQ(walk(3 * GiB).page_size, pmd_size) << "the unaligned tail gets 2 MiB pages";
  // The two 1 GiB pages are PUD entries and need no PMD table; the tables are the PUD table and
  // one PMD table for the tail.
  EXPECT_EQ(tables_used(), 2u);

  // An existing 1 GiB page is left as it is, with gigabyte pages or without.
  info.direct_gbpages = false;
  const u64 used = pool.pool_used;
  // Splitting the 1 GiB page would need a PMD table, so an unchanged pool shows that the builder
  // stopped at the PUD entry.
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, GiB + 4 * MiB, GiB + 8 * MiB), 0);
  EXPECT_EQ(walk(GiB + 4 * MiB).page_size, GiB);
  EXPECT_EQ(pool.pool_used, used);
}

TEST_F(ident_map_test, OffsetMapsVirtualAboveToPhysical) {
  make_pool(8);
  info.offset = 4 * GiB;
  // The range is given in physical addresses and the offset is added to get the virtual ones, so
  // 16 MiB is reached only at 4 GiB + 16 MiB.
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 16 * MiB, 18 * MiB), 0);
  const page_walk_result w = walk(4 * GiB + 16 * MiB + 7);
  ASSERT_TRUE(w.mapped);
  EXPECT_EQ(w.phys, 16 * MiB + 7);
  EXPECT_FALSE(walk(16 * MiB).mapped);
}

TEST_F(ident_map_test, DefaultTableFlagsCarryTheEncryptionBit) {
  constexpr u64 cbit = 1ull << 47;
  boot_encryption_mask = cbit;
  // init_identity_maps takes the bit out of this mask itself; calling the builder directly leaves
  // that to the test.
  physical_mask &= ~cbit;
  make_pool(8);
  // A zero here asks the builder for the default flags, which it writes back to info with the
  // encryption bit added. page_flag gets no such treatment in this test, so it carries the bit
  // already.
  info.kernpg_flag = 0;
  info.page_flag = cbit | large_page_flags;
  ASSERT_EQ(kernel_ident_mapping_init(&info, root, 0, 1), 0);
  EXPECT_EQ(info.kernpg_flag, cbit | kernpg_default_flags);
  EXPECT_EQ(root[0] & (cbit | page_offset_mask), cbit | kernpg_default_flags);
  const page_walk_result w = page_walk(root_phys(), 0x1000, false, page_walk_default_address_mask & ~cbit);
  ASSERT_TRUE(w.mapped);
  EXPECT_EQ(w.leaf, cbit | large_page_flags);
}

// An exhausted pool: -nomem at once, what was written before stays.
TEST_F(ident_map_test, ExhaustedPoolFailsAndKeepsWhatWasWritten) {
  for (bool five : {false, true}) {
    SCOPED_TRACE(five ? "5-level" : "4-level");
    set_paging_depth_globals(five);
    // The root, the tables down to one PMD table, and nothing more.
    make_pool(five ? 4 : 3, five ? pool_phys + 16 * page_size_4k : pool_phys);
    // 2 GiB needs two PMD tables and the pool has room for one, so the first GiB is mapped and the
    // second fails.
    EXPECT_EQ(kernel_ident_mapping_init(&info, root, 0, 2 * GiB), -12);
    EXPECT_TRUE(walk(GiB - 1).mapped);
    EXPECT_FALSE(walk(GiB).mapped);
    EXPECT_EQ(pool.pool_used, pool.pool_size);
    // The PUD table exists, but 3 GiB needs a PMD table of its own, so the empty pool makes a
    // later call fail as well.
    EXPECT_EQ(kernel_ident_mapping_init(&info, root, 3 * GiB, 3 * GiB + 1), -12);
  }
}

}  // namespace
}  // namespace orvex::test
