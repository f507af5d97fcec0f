/*
 * Checks how free memory becomes runs of possible kernel positions, from single ranges up to whole
 * memory maps. The lower tests call slot_scan_region, slot_store_region or slot_scan_entry
 * directly; the upper ones fill an e820 table or a firmware map and let kaslr_walk_memory_map feed
 * the entries through. Results are read from kaslr_slot_runs, kaslr_slot_run_count and slot_total,
 * which add up over calls, so a test that starts a second scenario from nothing resets the state
 * first.
 */
#include <vector>

#include <gtest/gtest.h>

#include "boot/decompressor/kaslr/kaslr.h"
#include "orvex/efi/memory_desc.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace orvex {
namespace {

using test::gib;
using test::mib;

// Positions lie 2 MiB apart and the whole area must fit, so a range gives 1 + (size - needed) / 2
// MiB slots: 1 GiB gives 1 + (1024 - 64) / 2 = 481, the number expected in many tests below.
constexpr u64 needed = 64 * mib;

using KaslrSlots = test::kaslr_test;

// Copies just the filled part of the array, so comparing vectors checks the number of runs, their
// order and their contents at once.
std::vector<kaslr_slot_run> runs() { return {kaslr_slot_runs, kaslr_slot_runs + kaslr_slot_run_count}; }

TEST_F(KaslrSlots, SlotCountsAtTheEdges) {
  for (auto [size, slots] : {std::pair{needed, 1ull}, std::pair{needed + 2 * mib - 1, 1ull},
                             std::pair{needed + 2 * mib, 2ull}, std::pair{needed - 1, 0ull}}) {
    // slot_total accumulates, so without the reset each size would also count the slots of the
    // sizes before it.
    test::kaslr_reset_state();
    slot_scan_region(&bp, gib, size, 0, needed);
    EXPECT_EQ(slot_total, slots) << size;
  }
}

TEST_F(KaslrSlots, StartIsRaisedToTheMinimumAndAligned) {
  // The range runs from 1 MiB to 1025 MiB. The minimum of 16 MiB + 1 rounds up to 18 MiB, which
  // leaves 1007 MiB and 1 + (1007 - 64) / 2 = 472 slots, the half step being dropped.
  slot_scan_region(&bp, 0x10'0000, gib, 16 * mib + 1, needed);
  ASSERT_EQ(kaslr_slot_run_count, 1u);
  EXPECT_EQ(kaslr_slot_runs[0].addr, 18 * mib);
  EXPECT_EQ(kaslr_slot_runs[0].num, 1 + (gib + mib - 18 * mib - needed) / (2 * mib));
}

TEST_F(KaslrSlots, AvoidedAreasSplitTheRange) {
  // The areas are deliberately not in address order: the one at +20M stands last but has to cut
  // first. Without the cut at +200M the two expected runs would be one.
  avoid_regions[avoid_initrd] = {gib + 100 * mib, 10 * mib};
  avoid_regions[avoid_memmap_first] = {gib + 200 * mib, 0};  // size 0 still cuts
  avoid_regions[avoid_memmap_first + 1] = {gib + 20 * mib, 30 * mib};  // free part too small
  slot_scan_region(&bp, gib, 512 * mib, 0, needed);
  // [1G, 1G+20M) is too small; [1G+50M → 1G+52M, 1G+100M) holds 48M: too small;
  // [1G+110M, 1G+200M) and [1G+200M, 1G+512M) hold slots.
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{gib + 110 * mib, 1 + (90 - 64) / 2},
                                                 {gib + 200 * mib, 1 + (312 - 64) / 2}}));
}

TEST_F(KaslrSlots, SetupDataNodesAndIndirectDataAreAvoided) {
  // The list is read through physical addresses, so the page of every node needs backing in the
  // fake memory.
  mem.add(gib + 300 * mib, 0x1000);
  mem.add(gib + 400 * mib, 0x1000);
  mem.add(gib + 500 * mib, 0x1000);
  auto *first = mem.at<setup_data>(gib + 300 * mib);
  *first = {gib + 400 * mib, SETUP_PCI, 0x100};
  // This node needs two areas kept free: the node itself at +400M and the 8 MiB at +100M that its
  // payload describes.
  auto *indirect = mem.at<setup_data>(gib + 400 * mib);
  *indirect = {gib + 500 * mib, SETUP_INDIRECT, sizeof(setup_indirect)};
  *mem.at<setup_indirect>(gib + 400 * mib + sizeof(setup_data)) = {SETUP_E820_EXT, 0, 8 * mib, gib + 100 * mib};
  auto *nested = mem.at<setup_data>(gib + 500 * mib);
  *nested = {0, SETUP_INDIRECT, sizeof(setup_indirect)};
  // An indirect node pointing at indirect data: that data is not avoided.
  *mem.at<setup_indirect>(gib + 500 * mib + sizeof(setup_data)) = {SETUP_INDIRECT, 0, 8 * mib, gib + 800 * mib};
  // The list is entered here and followed through the first field of each node: +300M, +400M,
  // +500M, then 0 ends it.
  bp.hdr.setup_data = gib + 300 * mib;

  slot_scan_region(&bp, gib, gib, 0, needed);
  std::vector<u64> starts;
  for (const kaslr_slot_run &r : runs())
    starts.push_back(r.addr);
  // Free ranges: [1G, 1G+100M), after the indirect data [1G+108M, 1G+300M),
  // after each node (rounded up to 2 MiB) up to the end.
  EXPECT_EQ(starts, (std::vector<u64>{gib, gib + 108 * mib, gib + 302 * mib, gib + 402 * mib, gib + 502 * mib}));
}

TEST_F(KaslrSlots, ALoopingSetupDataListEnds) {
  // The node names itself as its successor, so a walk that waited for a 0 would not return. The
  // two runs are the free memory below and above the node.
  mem.add(gib + 300 * mib, 0x1000);
  *mem.at<setup_data>(gib + 300 * mib) = {gib + 300 * mib, SETUP_PCI, 16};
  bp.hdr.setup_data = gib + 300 * mib;
  slot_scan_region(&bp, gib, gib, 0, needed);
  EXPECT_EQ(kaslr_slot_run_count, 2u);
}

TEST_F(KaslrSlots, EndsThatWrapSaturate) {
  // A range described past 2^64 is cut by the limit, not wrapped to a low end.
  slot_scan_region(&bp, 0xffff'ffff'0000'0000, 0x2'0000'0000, 0, needed);
  // The start alone is already above the physical limit, so nothing remains after the cut.
  EXPECT_EQ(kaslr_slot_run_count, 0u);
  // The end saturates and is then cut to the limit, which leaves exactly 1 GiB, or 481 slots.
  slot_scan_region(&bp, kaslr_phys_limit_4level - gib, ~0ull, 0, needed);
  ASSERT_EQ(kaslr_slot_run_count, 1u);
  EXPECT_EQ(kaslr_slot_runs[0].num, 1 + (gib - needed) / (2 * mib));
  // An avoided area running past 2^64 covers everything above its start.
  test::kaslr_reset_state();
  // A wrapped end would fall just below the area's own start and free the memory above it.
  // Saturated, only the first 128 MiB remain, with 33 slots.
  avoid_regions[avoid_memmap_first] = {gib + 128 * mib, ~0ull};
  slot_scan_region(&bp, gib, 4 * gib, 0, needed);
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{gib, 1 + (128 - 64) / 2}}));
}

TEST_F(KaslrSlots, GigabytePagesAreWithheldInMapOrder) {
  gb_pages_reserved = 3;
  // The range is 512 MiB to 8 GiB. The pages at 1, 2 and 3 GiB are withheld, which leaves the 512
  // MiB in front and the 4 GiB behind them.
  const mem_region first{512 * mib, 8 * gib - 512 * mib};
  slot_store_region(&first, needed);
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{512 * mib, 1 + (512 - 64) / 2},
                                                 {4 * gib, 1 + (4096 - 64) / 2}}));
  EXPECT_EQ(gb_pages_reserved, 0u);
  EXPECT_EQ(slot_total, 225u + 2017u);

  test::kaslr_reset_state();
  gb_pages_reserved = 5;
  // Both pages of this range are withheld, so the count drops from 5 to 3 and carries over to the
  // next range.
  const mem_region two_pages{gib, 2 * gib};
  slot_store_region(&two_pages, needed);
  EXPECT_EQ(gb_pages_reserved, 3u);
  EXPECT_EQ(kaslr_slot_run_count, 0u);  // nothing left outside the withheld pages
  const mem_region unaligned{5 * gib + 4 * mib, 512 * mib};  // holds no whole page
  slot_store_region(&unaligned, needed);
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{5 * gib + 4 * mib, 1 + (512 - 64) / 2}}));
  EXPECT_EQ(gb_pages_reserved, 3u);
}

TEST_F(KaslrSlots, TheTotalCountsOnlyStoredRuns) {
  for (u32 i = 0; i < kaslr_max_slot_runs + 5; ++i) {
    // Each region is exactly as large as needed and gives one slot, so the total equals the number
    // of runs. The five regions beyond the array must not add to it.
    const mem_region r{static_cast<u64>(i + 1) * gib, needed};
    slot_store_region(&r, needed);
  }
  EXPECT_EQ(kaslr_slot_run_count, kaslr_max_slot_runs);
  EXPECT_EQ(slot_total, kaslr_max_slot_runs);
}

TEST_F(KaslrSlots, TheWalkStopsAtAHundredRuns) {
  for (u32 i = 0; i < 120; ++i)
    add_e820(static_cast<u64>(i + 1) * gib, 128 * mib);
  kaslr_walk_memory_map(&bp, 16 * mib, needed);
  EXPECT_EQ(kaslr_slot_run_count, kaslr_max_slot_runs);
  // Entry i starts at (i + 1) GiB, so index 99 at 100 GiB shows that the first hundred were kept
  // in table order.
  EXPECT_EQ(kaslr_slot_runs[99].addr, 100 * gib);
}

TEST_F(KaslrSlots, OnlyRamEntriesOfTheTableCount) {
  // Lies wholly below the 16 MiB minimum, so it adds nothing although it is RAM.
  add_e820(0, 640 * 1024);
  add_e820(gib, gib, E820_TYPE_RESERVED);
  add_e820(2 * gib, gib, E820_TYPE_ACPI);
  add_e820(3 * gib, gib);
  kaslr_walk_memory_map(&bp, 16 * mib, needed);
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{3 * gib, 1 + (1024 - 64) / 2}}));
}

TEST_F(KaslrSlots, ACountAboveTheTableIsCutToIt) {
  for (u32 i = 0; i < boot_e820_max_entries; ++i)
    add_e820(static_cast<u64>(i) * 0x1000, 0x1000);  // too small for a slot
  bp.e820_entries = 255;
  // What lies after the table would read as a large RAM entry.
  const boot_e820_entry beyond{8 * gib, 8 * gib, E820_TYPE_RAM};
  std::memcpy(reinterpret_cast<u8 *>(&bp) + offsetof(boot_params, e820_table) + sizeof(bp.e820_table), &beyond,
              sizeof(beyond));
  kaslr_walk_memory_map(&bp, 16 * mib, needed);
  EXPECT_EQ(kaslr_slot_run_count, 0u);
}

TEST_F(KaslrSlots, ImmovableRangesLimitThePlacement) {
  // The entry spans 1 to 5 GiB. Its overlaps with these ranges are 1 to 2 GiB and 3 to 4 GiB, and
  // each becomes a run of its own.
  immovable_mem_regions[0] = {0, 2 * gib};
  immovable_mem_regions[1] = {3 * gib, gib};
  immovable_mem_count = 2;
  const mem_region ram{gib, 4 * gib};
  EXPECT_FALSE(slot_scan_entry(&bp, &ram, 16 * mib, needed));
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{gib, 1 + (1024 - 64) / 2}, {3 * gib, 1 + (1024 - 64) / 2}}));
  // The runs are not reset here: a count still at 2 means that a negative count made the entry add
  // nothing.
  immovable_mem_count = -1;
  EXPECT_FALSE(slot_scan_entry(&bp, &ram, 16 * mib, needed));
  EXPECT_EQ(kaslr_slot_run_count, 2u);
}

// Adds helpers that place a firmware memory map in fake physical memory and point efi_info at it.
class EfiMemoryMap : public test::kaslr_test {
 protected:
  static constexpr u64 map_phys = 0x8000'0000;

  // Descriptors are laid out desc_size apart, not sizeof apart, so a test can use a stride larger
  // than the structure.
  void firmware_map(u32 desc_size, const std::vector<efi_memory_desc_t> &descs, u32 signature = efi_loader_signature_64) {
    bp.efi_info.efi_loader_signature = signature;
    bp.efi_info.efi_memdesc_size = desc_size;
    bp.efi_info.efi_memmap_size = static_cast<u32>(descs.size() * desc_size);
    efi_info_set_memmap(&bp.efi_info, map_phys);
    if (descs.empty())
      return;
    mem.add(map_phys, descs.size() * desc_size);
    for (size_t i = 0; i < descs.size(); ++i)
      *mem.at<efi_memory_desc_t>(map_phys + i * desc_size) = descs[i];
  }
  // Takes the size in bytes and stores it as a number of 4 KiB pages.
  static efi_memory_desc_t desc(u32 type, u64 start, u64 size, u64 attribute = 0) {
    return {type, 0, start, 0, size / 0x1000, attribute};
  }
};

TEST_F(EfiMemoryMap, ConventionalAndUnacceptedMemoryAreUsed) {
  // The stride of 48 is larger than the descriptor, so stepping by the structure's size would
  // misread the entries after the first. Of the types 7, 4, 15 and 5, only 7 and 15 give runs.
  firmware_map(48, {desc(7, gib, gib), desc(4, 2 * gib, gib), desc(15, 3 * gib, gib), desc(5, 4 * gib, gib)});
  add_e820(8 * gib, 8 * gib);  // not consulted: the firmware's map wins
  kaslr_walk_memory_map(&bp, 16 * mib, needed);
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{gib, 481}, {3 * gib, 481}}));
}

TEST_F(EfiMemoryMap, MoreReliableMemoryOnlyWhenThereIsAny) {
  // One descriptor with the more reliable attribute is enough to rule out the plain memory at 1
  // GiB.
  firmware_map(40, {desc(7, gib, gib), desc(7, 2 * gib, gib, 0x1'0000), desc(7, 3 * gib, gib, 0x4'0000)},
               efi_loader_signature_32);
  kaslr_walk_memory_map(&bp, 16 * mib, needed);
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{2 * gib, 481}}));
}

TEST_F(EfiMemoryMap, SpecialPurposeMemoryIsSkipped) {
  firmware_map(40, {desc(7, gib, gib, 0x4'0000), desc(7, 2 * gib, gib)});
  kaslr_walk_memory_map(&bp, 16 * mib, needed);
  EXPECT_EQ(runs(), (std::vector<kaslr_slot_run>{{2 * gib, 481}}));
}

TEST_F(EfiMemoryMap, DescriptorSizesTooSmallGiveNoDescriptors) {
  for (u32 size : {0u, 16u, 39u}) {
    // This leaves bp alone, so the e820 entries added below pile up over the three rounds.
    test::kaslr_reset_state();
    bp.efi_info.efi_loader_signature = efi_loader_signature_64;
    bp.efi_info.efi_memdesc_size = size;
    bp.efi_info.efi_memmap_size = 4096;
    efi_info_set_memmap(&bp.efi_info, 0xdead'0000);  // unbacked: a read would fault
    // Would give a run if the walk fell back to the e820 table, so the expected 0 also rules out
    // that fallback.
    add_e820(gib, gib);
    kaslr_walk_memory_map(&bp, 16 * mib, needed);
    EXPECT_EQ(kaslr_slot_run_count, 0u) << size;
  }
}

TEST_F(EfiMemoryMap, AMapSmallerThanOneDescriptorIsEmpty) {
  firmware_map(48, {});
  // 47 / 48 gives no whole descriptor. The helper backed no memory for the empty list, so there is
  // nothing at map_phys to read.
  bp.efi_info.efi_memmap_size = 47;
  kaslr_walk_memory_map(&bp, 16 * mib, needed);
  EXPECT_EQ(kaslr_slot_run_count, 0u);
}

}  // namespace
}  // namespace orvex
