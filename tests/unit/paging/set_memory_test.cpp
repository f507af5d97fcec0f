// Attribute changes of single 4 KiB pages: large-page splits, cache flushes
// and the order of the page-state requests around the entry change.
#include "boot/decompressor/paging/set_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/coco/sev_hooks.h"
#include "boot/decompressor/exceptions/idt.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "tests/support/page_walk.h"
#include "tests/unit/paging/paging_test_env.h"

namespace orvex::test {
namespace {

// Each test builds a small identity map from a fake page pool, runs the attribute calls on one 4
// KiB page and then checks the raw table entries with a software page walk. The fake CPU and
// paging hardware record CR3 writes, cache flushes and page-state requests, so side effects and
// their order are checked too. SetUp builds a four-level map without encryption; a test that needs
// the encryption bit, a smaller pool or five levels calls setup_map again, which starts over from
// an empty pool.
constexpr u64 pool_phys = 0x0100'0000;
constexpr u64 cbit = 1ull << 47;
constexpr u64 region = 0x0060'0000;  // a mapped 2 MiB page
constexpr u64 target = region + 0x3000;
// A 4 KiB entry has no page-size flag, so a split must drop that bit from the flags it copies out
// of the 2 MiB entry.
constexpr u64 leaf_4k_flags = large_page_flags & ~pte_page_size;  // 0x163

class set_memory_test : public paging_env {
 protected:
  void SetUp() override { setup_map(0, 8); }

  // A boot map as init_identity_maps leaves it, with the 2 MiB at region mapped.
  void setup_map(u64 mask, u64 pool_pages) {
    boot_encryption_mask = mask;
    // The encryption bit is not part of the address, so it has to leave the physical mask before
    // any entry is built or decoded.
    physical_mask = physical_mask_initial & ~mask;
    // SetUp has already run once when a test calls this again, so the backing is added only the
    // first time, while the pool below is zeroed on every call to drop the old tables.
    if (!mem.backed(pool_phys))
      mem.add(pool_phys, 8 * page_size_4k);
    // The full 8 pages stay backed whatever the limit; pool_pages only sets how many the allocator
    // may hand out.
    pgt_pool = {pool_phys, pool_pages * page_size_4k, 0};
    std::memset(mem.translate(pool_phys, 8 * page_size_4k), 0, 8 * page_size_4k);
    boot_mapping_info = {};
    boot_mapping_info.alloc_pgt_page = pgt_pool_alloc_page;
    boot_mapping_info.context = &pgt_pool;
    boot_mapping_info.page_flag = mask | large_page_flags;
    boot_mapping_info.kernpg_flag = mask | kernpg_default_flags;
    boot_pgt_root = static_cast<pteval_t *>(pgt_pool_alloc_page(&pgt_pool));
    fake_cpu().cr3 = virt_to_phys(boot_pgt_root);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping_info, boot_pgt_root, region, region + pmd_size), 0);
    if (!mem.backed(region))
      mem.add(region, pmd_size);
  }

  page_walk_result walk(u64 va) const {
    // The walk strips the encryption bit from each entry; left in, it would turn the next table's
    // address into one far outside the fake memory.
    return page_walk(virt_to_phys(boot_pgt_root), va, pgtable_l5_enabled != 0,
                     page_walk_default_address_mask & ~boot_encryption_mask);
  }
  // The PMD entry over region.
  u64 pmd_entry() const { return walk(region).table_entries[pgtable_l5_enabled ? 3 : 2]; }
  u64 pte(u64 va) const { return walk(va).leaf; }
};

TEST_F(set_memory_test, DecryptingSplitsAndClearsTheBitInOneEntry) {
  setup_map(cbit, 8);
  const u64 used = pgt_pool.pool_used;
  const unsigned cr3_writes = fake_cpu().cr3_writes;
  // The offset 0x123 shows that an address inside the page selects the whole page: the entry, the
  // flushes and the page-state request below all refer to target itself.
  ASSERT_EQ(page_set_decrypted(target + 0x123), 0);

  EXPECT_EQ(pgt_pool.pool_used, used + page_size_4k);
  EXPECT_FALSE(pmd_entry() & pte_page_size);
  // Only the data page becomes shared. The entry pointing to the new table keeps the encryption
  // bit, because the table itself stays in encrypted memory.
  EXPECT_EQ(pmd_entry() & (cbit | page_offset_mask), cbit | kernpg_default_flags);
  for (u64 i = 0; i < 512; ++i) {
    const u64 va = region + i * page_size_4k;
    const page_walk_result w = walk(va);
    ASSERT_TRUE(w.mapped);
    ASSERT_EQ(w.page_size, page_size_4k);
    // For i = 3 the address is target, so the entry is 0x603163 without the bit; for i = 4 it is
    // 0x604163 with bit 47 still set.
    const u64 expected = va | leaf_4k_flags | (va == target ? 0 : cbit);
    ASSERT_EQ(w.leaf, expected) << i;
  }
  EXPECT_EQ(fake_cpu().cr3_writes, cr3_writes + 2) << "after the split and after the change";
  EXPECT_EQ(fake_cpu().cr3, virt_to_phys(boot_pgt_root));

  EXPECT_EQ(fake_paging_hw().mfence_count, 1u);
  ASSERT_EQ(fake_paging_hw().clflush_lines.size(), 64u);
  for (u64 i = 0; i < 64; ++i)
    EXPECT_EQ(fake_paging_hw().clflush_lines[i], target + i * cache_line_size);
  ASSERT_EQ(fake_paging_hw().page_state_calls.size(), 1u);
  EXPECT_FALSE(fake_paging_hw().page_state_calls[0].make_private);
  EXPECT_EQ(fake_paging_hw().page_state_calls[0].page, target);
}

// Shared while the mapping still has the bit; private once it has it again.
TEST_F(set_memory_test, PageStateRequestsBracketTheEntryChange) {
  setup_map(cbit, 8);
  std::vector<u64> entries_seen;
  // The hook runs inside the call under test and samples the entry at the moment of the request,
  // which the final entry alone could not show.
  fake_paging_hw().on_page_state = [&](const auto &) { entries_seen.push_back(pte(target)); };
  ASSERT_EQ(page_set_decrypted(target), 0);
  ASSERT_EQ(page_set_encrypted(target), 0);
  ASSERT_EQ(entries_seen.size(), 2u);
  EXPECT_TRUE(entries_seen[0] & cbit) << "made shared before the bit is cleared";
  EXPECT_TRUE(entries_seen[1] & cbit) << "made private after the bit is set";
  EXPECT_TRUE(fake_paging_hw().page_state_calls[1].make_private);
  EXPECT_EQ(pte(target), target | leaf_4k_flags | cbit);
}

TEST_F(set_memory_test, FiveLevelWalkFindsThePmdEntryToo) {
  // The depth must be set before the map is rebuilt, since SetUp has already built a four-level
  // one.
  set_paging_depth_globals(true);
  setup_map(cbit, 8);
  ASSERT_EQ(page_set_decrypted(target), 0);
  EXPECT_EQ(walk(target).page_size, page_size_4k);
  EXPECT_EQ(pte(target), target | leaf_4k_flags);
  EXPECT_EQ(pte(target + page_size_4k), (target + page_size_4k) | leaf_4k_flags | cbit);
}

TEST_F(set_memory_test, ASecondPageOfTheSame2MiBSplitsNothing) {
  setup_map(cbit, 8);
  ASSERT_EQ(page_set_decrypted(target), 0);
  const u64 used = pgt_pool.pool_used;
  const u64 pmd = pmd_entry();
  // 0x1FF000 is the offset of the last of the 512 pages, so this also covers the end of the new
  // table.
  ASSERT_EQ(page_set_decrypted(region + 0x1F'F000), 0);
  EXPECT_EQ(pgt_pool.pool_used, used);
  EXPECT_EQ(pmd_entry(), pmd);
  EXPECT_EQ(pte(region + 0x1F'F000), (region + 0x1F'F000) | leaf_4k_flags);
  EXPECT_EQ(pte(target), target | leaf_4k_flags);
  EXPECT_EQ(pte(region + 0x1F'E000), (region + 0x1F'E000) | leaf_4k_flags | cbit);
}

TEST_F(set_memory_test, WithoutEncryptionTheChangesOnlySplit) {
  const unsigned cr3_writes = fake_cpu().cr3_writes;
  ASSERT_EQ(page_set_decrypted(target), 0);
  ASSERT_EQ(page_set_encrypted(target), 0);
  EXPECT_EQ(walk(target).page_size, page_size_4k);
  EXPECT_EQ(pte(target), target | leaf_4k_flags);
  // One CR3 write comes from the split and one from each of the two calls, even though the mask is
  // zero and no bit changes.
  EXPECT_EQ(fake_cpu().cr3_writes, cr3_writes + 3);
  EXPECT_EQ(fake_paging_hw().mfence_count, 0u);
  EXPECT_TRUE(fake_paging_hw().clflush_lines.empty());
  EXPECT_TRUE(fake_paging_hw().page_state_calls.empty());
}

TEST_F(set_memory_test, NonPresentClearsOnlyThePresentBit) {
  setup_map(cbit, 8);
  ASSERT_EQ(page_set_non_present(target), 0);
  EXPECT_EQ(walk(target).leaf, 0u) << "the walk stops at a non-present entry";
  // The raw entry keeps its address and other flags: 0x163 without the present bit is 0x162.
  EXPECT_EQ(walk(target).table_entries[3], target | (leaf_4k_flags & ~pte_present) | cbit);
  EXPECT_EQ(fake_paging_hw().mfence_count, 0u);
  EXPECT_TRUE(fake_paging_hw().page_state_calls.empty());
}

// Setting the encryption bit while clearing another bit makes the page
// private only: a clear without the encryption bit is no reason to share it.
TEST_F(set_memory_test, SharingFollowsTheEncryptionBitInClearNotAnyClear) {
  setup_map(cbit, 8);
  ASSERT_EQ(page_set_decrypted(target), 0);
  // Dropping the request made by the set-up step leaves only those of the call under test to
  // count.
  fake_paging_hw().page_state_calls.clear();
  ASSERT_EQ(page_set_clear_attrs(target, cbit, pte_writable), 0);
  ASSERT_EQ(fake_paging_hw().page_state_calls.size(), 1u);
  EXPECT_TRUE(fake_paging_hw().page_state_calls[0].make_private);
  EXPECT_EQ(pte(target), (target | leaf_4k_flags | cbit) & ~pte_writable);
}

TEST_F(set_memory_test, AnUnmappedAddressIsFaultedInThenSplit) {
  const u64 elsewhere = 0x0200'0000 + 0x5000;
  mem.add(0x0200'0000, pmd_size);
  // Stands in for the processor's page fault: a read of an unmapped address puts it in CR2 and
  // runs the real handler, which has to map it before the read goes on.
  mem.on_mapped_read = [&](u64 address) {
    if (walk(address).mapped)
      return;
    fake_paging_hw().cr2 = address;
    pt_regs regs{};
    boot_page_fault_handler(&regs, 0);
  };
  ASSERT_EQ(page_set_non_present(elsewhere), 0);
  // The neighbour is mapped as a 4 KiB page, which proves that the fault brought in a large page
  // and that it was split afterwards.
  EXPECT_EQ(walk(elsewhere + page_size_4k).page_size, page_size_4k);
  EXPECT_FALSE(walk(elsewhere).mapped);
}

TEST_F(set_memory_test, AnExhaustedPoolLeavesTheMappingUnchanged) {
  setup_map(cbit, 3);  // root, PUD and PMD tables: nothing left for a split
  const u64 pmd = pmd_entry();
  const unsigned cr3_writes = fake_cpu().cr3_writes;
  EXPECT_EQ(page_set_decrypted(target), -12);
  EXPECT_EQ(pmd_entry(), pmd);
  EXPECT_EQ(walk(target).page_size, pmd_size);
  // A failed split must return before any flush or page-state request, or the page's state and its
  // mapping would disagree.
  EXPECT_EQ(fake_cpu().cr3_writes, cr3_writes);
  EXPECT_TRUE(fake_paging_hw().page_state_calls.empty());
}

}  // namespace
}  // namespace orvex::test
