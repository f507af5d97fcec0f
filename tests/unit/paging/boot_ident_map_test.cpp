// The boot identity map: pool placement, what init_identity_maps maps, and
// the 2 MiB widening and failure of ident_map_add_range.
#include "boot/decompressor/paging/boot_ident_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/coco/sev_hooks.h"
#include "boot/decompressor/entries/image_layout.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/page_walk.h"
#include "tests/unit/paging/paging_test_env.h"

namespace orvex::test {
namespace {

// Runs init_identity_maps over fake physical memory and a fake processor, then walks the tables
// that CR3 ends up naming to see which addresses are mapped. The fixture lays out an image with
// its page-table area, boot_params and a command line. Each test picks the CR3 value found on
// entry, which decides whether existing tables are kept or a fresh root is built in the area. The
// pool, the masks and the cut node are globals, so a test that runs init_identity_maps more than
// once must reset them in between.
constexpr u64 image_head = 0x0400'0000;
constexpr u64 area = 0x0420'0000;
// With an area of 32 pages this is 0x0422'0000, the page just past the pool, so a top table placed
// here takes nothing from the pool.
constexpr u64 spare_top_page = area + boot_pgtable_area_size;  // the depth switch's page
constexpr u64 image_end = spare_top_page + page_size_4k;
constexpr u64 bp_phys = 0x0009'0000;
constexpr u64 cmdline_phys = 0x0009'1000;
constexpr u64 foreign_top = 0x0010'0000;
constexpr u64 entry32_flags_table = 0x7;
// In x86 terms: present, writable, page size and global, so a PMD entry with these bits maps 2 MiB
// directly.
constexpr u64 entry32_flags_leaf = 0x183;

class boot_ident_map_test : public paging_env {
 protected:
  // The area starts out as 0xAA bytes, so a pool page found zero afterwards must have been cleared
  // during the test. The command line lies in the second of the two pages added for boot_params.
  boot_ident_map_test() {
    mem.add(area, boot_pgtable_area_size + page_size_4k);
    mem.fill(area, boot_pgtable_area_size, 0xAA);
    bp = reinterpret_cast<boot_params *>(mem.add(bp_phys, 2 * page_size_4k));
    boot_params_set_cmd_line_ptr(bp, cmdline_phys);
    mem.add(foreign_top, page_size_4k);
    use_layout();
  }
  // The pointer is a global, so it is cleared here to keep one test's value from reaching the
  // next.
  ~boot_ident_map_test() override { boot_params_ptr = nullptr; }

  void use_layout() {
    fake_paging_hw().image_head = image_head;
    fake_paging_hw().image_end = image_end;
    fake_paging_hw().pgtable_area = area;
  }

  // The six tables of the 32-bit entry: 4 GiB of 2 MiB pages.
  void build_entry32_tables() {
    // The constructor left 0xAA in these pages; without the clearing, the slots not written below
    // would hold nonzero entries.
    std::memset(mem.translate(area, boot_entry32_table_bytes), 0, boot_entry32_table_bytes);
    u64 *pml4 = mem.at<u64>(area);
    u64 *pdpt = mem.at<u64>(area + page_size_4k);
    pml4[0] = (area + page_size_4k) | entry32_flags_table;
    // The four PMD tables follow the PML4 and PDPT pages, at area + 0x2000 to area + 0x5000. The
    // last entry, i = 3 and j = 511, maps 2047 * 2 MiB = 0xFFE0'0000, the final 2 MiB below 4 GiB.
    for (u64 i = 0; i < 4; ++i) {
      pdpt[i] = (area + (2 + i) * page_size_4k) | entry32_flags_table;
      u64 *pd = mem.at<u64>(area + (2 + i) * page_size_4k);
      for (u64 j = 0; j < 512; ++j)
        pd[j] = ((i * 512 + j) * pmd_size) | entry32_flags_leaf;
    }
  }

  // Backs the header and len data bytes with fake memory. The caller still has to link the node,
  // through hdr.setup_data or another node's next; a next of 0 ends the list.
  setup_data *add_node(u64 phys, u32 len, u64 next = 0) {
    auto *node = reinterpret_cast<setup_data *>(mem.add(phys, sizeof(setup_data) + len));
    node->next = next;
    node->len = len;
    return node;
  }

  // Starts from the CR3 value, not from boot_pgt_root, so a table that was built but never loaded
  // would not count as mapped.
  page_walk_result walk(u64 va, u64 mask = page_walk_default_address_mask) const {
    return page_walk(fake_cpu().cr3 & ~page_offset_mask, va, pgtable_l5_enabled != 0, mask);
  }
  bool pool_page_zero(u64 phys) {
    const u8 *p = mem.translate(phys, page_size_4k);
    for (u64 i = 0; i < page_size_4k; ++i)
      if (p[i] != 0)
        return false;
    return true;
  }

  boot_params *bp = nullptr;
};

TEST_F(boot_ident_map_test, Entry32TablesAreKeptAndExtended) {
  build_entry32_tables();
  fake_cpu().cr3 = area;
  // Entry 5 of the PDPT is empty in the 32-bit entry's tables, which fill entries 0 to 3, so this
  // node forces one new PMD table.
  const u64 node = 5 * GiB + 0x1000;
  add_node(node, 64);
  bp->hdr.setup_data = node;

  init_identity_maps(bp);

  EXPECT_EQ(virt_to_phys(boot_pgt_root), area);
  EXPECT_EQ(fake_cpu().cr3, area);
  EXPECT_EQ(fake_cpu().cr3_writes, 1u) << "the reload flushes the kept tables";
  EXPECT_EQ(pgt_pool.pool_base, area + boot_entry32_table_bytes);
  // The six kept tables are left out of the pool: 32 - 6 = 26 pages.
  EXPECT_EQ(pgt_pool.pool_size, 26 * page_size_4k);
  EXPECT_EQ(pgt_pool.pool_used, page_size_4k) << "one PMD table for the node above 4 GiB";
  EXPECT_EQ(mem.at<u64>(area + page_size_4k)[5] & page_walk_default_address_mask, area + boot_entry32_table_bytes);
  EXPECT_TRUE(walk(node).mapped);
  // An unchanged leaf value shows that the old entry was kept and not rewritten with the builder's
  // own flags.
  const page_walk_result low = walk(4 * GiB - 1);
  ASSERT_TRUE(low.mapped) << "the 32-bit entry's 4 GiB stay mapped";
  EXPECT_EQ(low.leaf & page_offset_mask, entry32_flags_leaf);
  // Starts one page into the pool, because its first page now holds the PMD table for the node.
  for (u64 page = area + boot_entry32_table_bytes + page_size_4k; page < area + boot_pgtable_area_size;
       page += page_size_4k)
    ASSERT_TRUE(pool_page_zero(page)) << std::hex << page;
  EXPECT_EQ(boot_params_ptr, nullptr) << "the record is a parameter; the driver sets the pointer";
}

TEST_F(boot_ident_map_test, ForeignTablesGetAFreshRootAndAreLeftAlone) {
  mem.fill(foreign_top, page_size_4k, 0x5C);
  fake_cpu().cr3 = foreign_top | 0x18;  // flag bits in CR3 are not part of the address

  init_identity_maps(bp);

  EXPECT_EQ(virt_to_phys(boot_pgt_root), area);
  EXPECT_EQ(fake_cpu().cr3, area);
  EXPECT_EQ(pgt_pool.pool_base, area);
  EXPECT_EQ(pgt_pool.pool_size, boot_pgtable_area_size);
  // Image, boot_params and command line; nothing else.
  for (u64 a : {image_head, area, image_end - 1, bp_phys, cmdline_phys + cmdline_map_size - 1})
    EXPECT_TRUE(walk(a).mapped) << std::hex << a;
  // image_end lies in the 2 MiB page at 0x0420'0000, so this address falls in the next one, which
  // nothing asked for.
  EXPECT_FALSE(walk(image_end + pmd_size).mapped);
  EXPECT_FALSE(walk(4 * GiB).mapped);
  for (u64 page = area + pgt_pool.pool_used; page < area + boot_pgtable_area_size; page += page_size_4k)
    ASSERT_TRUE(pool_page_zero(page)) << std::hex << page;
  const u8 *foreign = mem.translate(foreign_top, page_size_4k);
  for (u64 i = 0; i < page_size_4k; ++i)
    ASSERT_EQ(foreign[i], 0x5C);
}

TEST_F(boot_ident_map_test, FiveLevelKeepsTheEntry32TablesBelowTheNewTop) {
  set_paging_depth_globals(true);
  build_entry32_tables();
  // Entry 0 of the five-level top leads to the old four-level root at the start of the area. That
  // link marks the tables as the 32-bit entry's own even though CR3 itself does not equal area.
  mem.at<u64>(spare_top_page)[0] = area | 0x67;
  fake_cpu().cr3 = spare_top_page;
  const u64 node = 600 * GiB;
  add_node(node, 16);
  bp->hdr.setup_data = node;

  init_identity_maps(bp);

  EXPECT_EQ(virt_to_phys(boot_pgt_root), spare_top_page);
  EXPECT_EQ(pgt_pool.pool_base, area + boot_entry32_table_bytes);
  EXPECT_TRUE(walk(node).mapped);
  EXPECT_TRUE(walk(GiB).mapped);
  // 600 GiB is past the 512 GiB that one P4D entry covers, so no kept PUD or PMD table can serve
  // it.
  EXPECT_EQ(pgt_pool.pool_used, 2 * page_size_4k) << "a PUD and a PMD table under P4D entry 1";
}

TEST_F(boot_ident_map_test, FiveLevelOnForeignTablesBuildsAFreshPml5) {
  set_paging_depth_globals(true);
  // Entry 0 leads somewhere other than the area, so this top table is foreign and a new one is
  // built.
  mem.at<u64>(foreign_top)[0] = 0x0020'0000 | 0x67;
  fake_cpu().cr3 = foreign_top;

  init_identity_maps(bp);

  EXPECT_EQ(fake_cpu().cr3, area);
  EXPECT_TRUE(walk(image_head).mapped);
  EXPECT_TRUE(walk(bp_phys).mapped);
  EXPECT_EQ(pgt_pool.pool_used, 4 * page_size_4k) << "PML5, P4D, PUD and one PMD table";
}

TEST_F(boot_ident_map_test, CommandLineAtZeroMapsTheFirst2MiB) {
  fake_cpu().cr3 = foreign_top;
  boot_params_set_cmd_line_ptr(bp, 0);
  init_identity_maps(bp);
  EXPECT_TRUE(walk(0).mapped);
  EXPECT_TRUE(walk(pmd_size - 1).mapped);
}

TEST_F(boot_ident_map_test, SetupDataNodesAreMappedWithTheirData) {
  fake_cpu().cr3 = foreign_top;
  // The first straddles a 2 MiB boundary.
  const u64 straddling = 3 * GiB - 0x10;
  const u64 second = 7 * GiB;
  add_node(straddling, 0x100, second);
  add_node(second, 8);
  bp->hdr.setup_data = straddling;

  init_identity_maps(bp);

  EXPECT_TRUE(walk(straddling).mapped);
  EXPECT_TRUE(walk(3 * GiB + 0xF0).mapped);
  EXPECT_FALSE(walk(3 * GiB + pmd_size).mapped);
  EXPECT_TRUE(walk(second).mapped);
  // Root, one PUD table, PMD tables for GiB 0 (image, boot_params, command
  // line), 2, 3 and 7.
  EXPECT_EQ(pgt_pool.pool_used, 6 * page_size_4k);
  EXPECT_EQ(setup_data_cut_node, 0u);
}

// A processor with 40 address bits. A next that points past them (or is not
// even canonical, or wraps) is never read: the list is cut before it, so no
// later walk and not the kernel proper follows it, and the node is kept for
// the driver's warning.
TEST_F(boot_ident_map_test, ABadNextCutsTheListBeforeTheNode) {
  constexpr u64 width_limit = (1ull << 40) - 1;
  struct bad_case {
    const char *what;
    u64 next;
    u32 len;  // of the bad node, when its header can be read
  };
  // Only the last case has a header that fits: it starts 0x20 below the limit, and its 0x20 data
  // bytes then cross 1 << 40. Its length must be read before it can be refused, so that header
  // needs backing memory; the others are refused on the address alone.
  const bad_case cases[] = {
      {"non-canonical", 0x8000'0000'0000'0000, 0},
      {"header wraps past the top", 0xffff'ffff'ffff'fff8, 0},
      {"beyond the physical width", 1ull << 41, 0},
      {"header straddles the width", (1ull << 40) - 8, 0},
      {"data straddles the width", (1ull << 40) - 0x20, 0x20},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the root, pool and cut node of the previous pass must go
    // before the next one.
    reset_paging_globals();
    // The first leaf reports 0x8000'0008 as the highest extended leaf; the second gives the 40
    // address bits in the low byte of EAX.
    fake_cpu().set_cpuid_leaf(0x8000'0000, {0x8000'0008, 0, 0, 0});
    fake_cpu().set_cpuid_leaf(0x8000'0008, {40, 0, 0, 0});
    use_layout();
    fake_cpu().cr3 = foreign_top;
    // Each case gets its own address, 5 GiB to 9 GiB, since nodes of earlier passes stay in the
    // fake memory.
    const u64 good = (5 + (&c - cases)) * GiB;
    setup_data *node = add_node(good, 8, c.next);
    if (c.len != 0)
      add_node(c.next, 0)->len = c.len;
    bp->hdr.setup_data = good;

    init_identity_maps(bp);

    EXPECT_EQ(physical_mask, width_limit);
    EXPECT_EQ(bp->hdr.setup_data, good);
    EXPECT_EQ(node->next, 0u);
    EXPECT_EQ(setup_data_cut_node, c.next);
  }
  // A bad head empties the list.
  reset_paging_globals();
  use_layout();
  fake_cpu().cr3 = foreign_top;
  // With no node before the bad one, the cut has to be made in hdr.setup_data itself.
  bp->hdr.setup_data = 0xffff'ffff'ffff'fff8;
  init_identity_maps(bp);
  EXPECT_EQ(bp->hdr.setup_data, 0u);
  EXPECT_EQ(setup_data_cut_node, 0xffff'ffff'ffff'fff8);
}

TEST_F(boot_ident_map_test, ALoopingSetupDataListEnds) {
  fake_cpu().cr3 = foreign_top;
  add_node(6 * GiB, 8, 8 * GiB);
  add_node(8 * GiB, 8, 6 * GiB);
  bp->hdr.setup_data = 6 * GiB;
  // Each node points to the other and no next is 0, so the main check is that this call returns.
  init_identity_maps(bp);
  EXPECT_TRUE(walk(6 * GiB).mapped);
  EXPECT_TRUE(walk(8 * GiB).mapped);
}

TEST_F(boot_ident_map_test, EncryptionBitGoesIntoEveryEntryAndOutOfTheMask) {
  constexpr u64 cbit = 1ull << 47;
  // Must be set before init_identity_maps, which derives both the mask and the entry flags from
  // it.
  boot_encryption_mask = cbit;
  fake_cpu().cr3 = foreign_top;
  init_identity_maps(bp);
  EXPECT_EQ(physical_mask, physical_mask_initial & ~cbit);
  EXPECT_EQ(boot_mapping_info.page_flag, cbit | large_page_flags);
  EXPECT_EQ(boot_mapping_info.kernpg_flag, cbit | kernpg_default_flags);
  // The mask leaves out bit 47; otherwise the walk would take the encryption bit for part of each
  // table's address.
  const page_walk_result w = walk(bp_phys, page_walk_default_address_mask & ~cbit);
  ASSERT_TRUE(w.mapped);
  EXPECT_EQ(w.leaf, cbit | large_page_flags);
  EXPECT_TRUE(w.table_entries[0] & cbit);
}

TEST_F(boot_ident_map_test, EncryptionCheckRunsOnTheNewTablesBeforeTheyAreLoaded) {
  fake_cpu().cr3 = foreign_top;
  // The start value cannot pass for a count of 0, so the check below also fails if the hook never
  // runs.
  unsigned cr3_writes_at_check = ~0u;
  fake_paging_hw().on_snp_table_mapping = [&](u64) { cr3_writes_at_check = fake_cpu().cr3_writes; };
  init_identity_maps(bp);
  ASSERT_EQ(fake_paging_hw().snp_table_checks.size(), 1u);
  EXPECT_EQ(fake_paging_hw().snp_table_checks[0], area);
  EXPECT_EQ(cr3_writes_at_check, 0u);
  EXPECT_EQ(fake_paging_hw().unsupported_feature_checks, 1u);
}

TEST_F(boot_ident_map_test, ANodeThePoolCannotMapEndsTheList) {
  boot_console_capture console;
  fake_cpu().cr3 = foreign_top;
  // Each node in its own 512 GiB needs a PUD and a PMD table: of the pool's
  // 32 pages the root and the first GiB take 3, fourteen nodes the rest.
  u64 next = 0;
  // Built from the tail so that each node can be given its successor; the finished list runs
  // upwards from 512 GiB.
  for (u64 i = 16; i >= 1; --i) {
    add_node(i * 512 * GiB, 8, next);
    next = i * 512 * GiB;
  }
  bp->hdr.setup_data = next;
  init_identity_maps(bp);
  EXPECT_EQ(console.text(), "") << "no console yet: the driver warns";
  // The first fourteen nodes bring the pool to 3 + 14 * 2 = 31 pages. The fifteenth gets its PUD
  // table from the last page and finds none for its PMD table, so node 14 becomes the end of the
  // list.
  EXPECT_EQ(setup_data_cut_node, 15 * 512 * GiB);
  EXPECT_EQ(mem.at<setup_data>(14 * 512 * GiB)->next, 0u);
  EXPECT_TRUE(walk(14 * 512 * GiB).mapped);
}

TEST_F(boot_ident_map_test, AddRangeWidensTo2MiBPages) {
  fake_cpu().cr3 = foreign_top;
  init_identity_maps(bp);
  const u64 used = pgt_pool.pool_used;

  // One byte inside a 2 MiB page is enough to map that whole page and no neighbour.
  ident_map_add_range(10 * GiB + 0x12'3456, 10 * GiB + 0x12'3457);
  EXPECT_TRUE(walk(10 * GiB).mapped);
  EXPECT_TRUE(walk(10 * GiB + pmd_size - 1).mapped);
  EXPECT_FALSE(walk(10 * GiB + pmd_size).mapped);

  ident_map_add_range(11 * GiB, 11 * GiB + 2 * pmd_size);
  EXPECT_TRUE(walk(11 * GiB + 2 * pmd_size - 1).mapped);
  EXPECT_FALSE(walk(11 * GiB + 2 * pmd_size).mapped) << "an end on a 2 MiB boundary maps no further";

  // Ranges whose widening is empty map nothing.
  const u64 before = pgt_pool.pool_used;
  ident_map_add_range(12 * GiB, 12 * GiB);
  // Rounding ~0 up to 2 MiB wraps to 0, which lies below the rounded start and leaves an empty
  // range.
  ident_map_add_range(~0ull - 0x1000, ~0ull);
  EXPECT_EQ(pgt_pool.pool_used, before);
  // Guards the equality above: the ranges at 10 and 11 GiB did take pages, so the counter does
  // move when something is mapped.
  EXPECT_GT(before, used);
}

}  // namespace
}  // namespace orvex::test
