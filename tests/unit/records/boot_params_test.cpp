// What the layout asserts cannot show: the clamped counts, the split 64-bit
// fields and appending to the setup_data list.
#include "orvex/boot_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "boot/decompressor/setup_data_append.h"
#include "tests/support/fake_phys_mem.h"

namespace orvex {
namespace {

std::unique_ptr<boot_params> zeroed_record() {
  auto bp = std::make_unique<boot_params>();
  std::memset(bp.get(), 0, sizeof(boot_params));
  return bp;
}

u32 raw_u32(const void *record, size_t offset) {
  u32 value;
  std::memcpy(&value, static_cast<const u8 *>(record) + offset, sizeof value);
  return value;
}

TEST(BootParamsCounts, ClampToTheirTables) {
  struct count_case {
    u8 boot_params::*field;
    u32 (*count)(const boot_params *);
    u32 capacity;
  };
  const count_case cases[] = {
      {&boot_params::e820_entries, boot_params_e820_count, 128},
      {&boot_params::eddbuf_entries, boot_params_eddbuf_count, 6},
      {&boot_params::edd_mbr_sig_buf_entries, boot_params_edd_mbr_sig_count, 16},
  };
  auto bp = zeroed_record();
  for (const auto &c : cases) {
    for (u32 raw : {0u, 1u, c.capacity - 1, c.capacity, c.capacity + 1, 255u}) {
      bp.get()->*c.field = static_cast<u8>(raw);
      EXPECT_EQ(c.count(bp.get()), raw < c.capacity ? raw : c.capacity)
          << "capacity " << c.capacity << ", raw " << raw;
    }
  }
}

// Each helper pair against the raw bytes at the record's offsets, so a swapped
// half or a wrong field shows.
TEST(BootParamsSplitFields, CombineAndSplitAtTheirOffsets) {
  struct split_case {
    const char *name;
    u64 (*get)(boot_params *);
    void (*set)(boot_params *, u64);
    size_t low_offset;
    size_t high_offset;
  };
  const size_t hdr = offsetof(boot_params, hdr);
  const size_t efi = offsetof(boot_params, efi_info);
  const split_case cases[] = {
      {"cmd_line_ptr", [](boot_params *bp) { return boot_params_cmd_line_ptr(bp); },
       [](boot_params *bp, u64 v) { boot_params_set_cmd_line_ptr(bp, v); }, hdr + 0x37, 0x0C8},
      {"ramdisk_image", [](boot_params *bp) { return boot_params_ramdisk_image(bp); },
       [](boot_params *bp, u64 v) { boot_params_set_ramdisk_image(bp, v); }, hdr + 0x27, 0x0C0},
      {"ramdisk_size", [](boot_params *bp) { return boot_params_ramdisk_size(bp); },
       [](boot_params *bp, u64 v) { boot_params_set_ramdisk_size(bp, v); }, hdr + 0x2B, 0x0C4},
      {"efi_systab", [](boot_params *bp) { return efi_info_systab(&bp->efi_info); },
       [](boot_params *bp, u64 v) { efi_info_set_systab(&bp->efi_info, v); }, efi + 0x04, efi + 0x18},
      {"efi_memmap", [](boot_params *bp) { return efi_info_memmap(&bp->efi_info); },
       [](boot_params *bp, u64 v) { efi_info_set_memmap(&bp->efi_info, v); }, efi + 0x10, efi + 0x1C},
  };
  for (const auto &c : cases) {
    for (u64 value : {u64{0}, u64{0xFFFF'FFFF}, u64{0x1'0000'0000}, u64{0x1234'5678'9ABC'DEF0},
                      ~u64{0}}) {
      auto bp = zeroed_record();
      c.set(bp.get(), value);
      EXPECT_EQ(raw_u32(bp.get(), c.low_offset), static_cast<u32>(value)) << c.name;
      EXPECT_EQ(raw_u32(bp.get(), c.high_offset), static_cast<u32>(value >> 32)) << c.name;
      EXPECT_EQ(c.get(bp.get()), value) << c.name;
    }
  }
}

TEST(BootParamsSplitFields, FrameBufferAbove4GiBSetsHighHalfAndCapability) {
  auto bp = zeroed_record();
  screen_info *si = &bp->screen_info;
  si->capabilities = video_capability_skip_quirks;

  screen_info_set_lfb_base(si, 0x40'8000'0000);
  EXPECT_EQ(raw_u32(bp.get(), 0x18), 0x8000'0000u);  // lfb_base
  EXPECT_EQ(raw_u32(bp.get(), 0x3A), 0x40u);         // ext_lfb_base
  EXPECT_EQ(raw_u32(bp.get(), 0x36), video_capability_skip_quirks | video_capability_64bit_base);
  EXPECT_EQ(screen_info_lfb_base(si), 0x40'8000'0000u);

  // Back below 4 GiB: the capability goes, the other bit stays.
  screen_info_set_lfb_base(si, 0xC000'0000);
  EXPECT_EQ(u32{si->ext_lfb_base}, 0u);
  EXPECT_EQ(u32{si->capabilities}, video_capability_skip_quirks);
  EXPECT_EQ(screen_info_lfb_base(si), 0xC000'0000u);
}

TEST(BootParamsSplitFields, FrameBufferHighHalfNeedsTheCapability) {
  auto bp = zeroed_record();
  bp->screen_info.lfb_base = 0xE000'0000;
  bp->screen_info.ext_lfb_base = 0x12;  // left by a writer that knows no capability bit
  EXPECT_EQ(screen_info_lfb_base(&bp->screen_info), 0xE000'0000u);
  bp->screen_info.capabilities = video_capability_64bit_base;
  EXPECT_EQ(screen_info_lfb_base(&bp->screen_info), 0x12'E000'0000u);
}

// Nodes in fake physical memory, as a loader or the stub lays them out.
class SetupDataList : public ::testing::Test {
 protected:
  static constexpr u64 node_base = 0x7'0000;
  static constexpr u64 node_stride = 0x100;

  // A node at the index-th slot with a stale next: the append must end the list itself.
  u64 node(unsigned index, u32 type) {
    const u64 phys = node_base + index * node_stride;
    if (!mem.backed(phys))
      mem.add(phys, node_stride);
    auto *n = mem.at<setup_data>(phys);
    n->next = 0xDEAD'BEEF;
    n->type = type;
    n->len = 8;
    return phys;
  }
  void link(u64 from, u64 to) { mem.at<setup_data>(from)->next = to; }

  std::vector<u32> list_types() {
    std::vector<u32> types;
    setup_data_walk(bp->hdr.setup_data, [&](u64, const setup_data &n) {
      types.push_back(n.type);
      return false;
    });
    return types;
  }

  test::fake_phys_mem mem;
  std::unique_ptr<boot_params> bp = zeroed_record();
};

TEST_F(SetupDataList, AppendsAfterTheLoadersNodes) {
  const u64 first = node(0, SETUP_EFI);
  const u64 second = node(1, SETUP_CC_BLOB);
  link(first, second);
  link(second, 0);
  bp->hdr.setup_data = first;

  EXPECT_EQ(setup_data_append(bp.get(), node(2, SETUP_PCI)), 0);
  EXPECT_EQ(setup_data_append(bp.get(), node(3, SETUP_APPLE_PROPERTIES)), 0);
  EXPECT_EQ(setup_data_append(bp.get(), node(4, SETUP_E820_EXT)), 0);

  EXPECT_EQ(u64{bp->hdr.setup_data}, first);
  EXPECT_EQ(list_types(),
            (std::vector<u32>{SETUP_EFI, SETUP_CC_BLOB, SETUP_PCI, SETUP_APPLE_PROPERTIES, SETUP_E820_EXT}));
}

TEST_F(SetupDataList, FirstAppendSetsTheHead) {
  const u64 only = node(0, SETUP_PCI);

  EXPECT_EQ(setup_data_append(bp.get(), only), 0);
  EXPECT_EQ(u64{bp->hdr.setup_data}, only);
  EXPECT_EQ(mem.at<setup_data>(only)->next, 0u);
  EXPECT_EQ(list_types(), std::vector<u32>{SETUP_PCI});
}

// A list that never ends, or a node appended twice, would hang every later
// walk: the append refuses and leaves the list as it was.
TEST_F(SetupDataList, RefusesLoops) {
  for (unsigned length = 1; length <= 4; length++) {
    for (unsigned loop_to = 0; loop_to < length; loop_to++) {
      for (unsigned i = 0; i < length; i++)
        node(i, SETUP_EFI);
      for (unsigned i = 0; i + 1 < length; i++)
        link(node_base + i * node_stride, node_base + (i + 1) * node_stride);
      const u64 tail = node_base + (length - 1) * node_stride;
      const u64 target = node_base + loop_to * node_stride;
      link(tail, target);
      bp->hdr.setup_data = node_base;
      const u64 extra = node(8, SETUP_PCI);

      EXPECT_EQ(setup_data_append(bp.get(), extra), -err::inval) << length << " nodes, loop to " << loop_to;
      EXPECT_EQ(mem.at<setup_data>(tail)->next, target);
      EXPECT_EQ(mem.at<setup_data>(extra)->next, 0xDEAD'BEEFu);
    }
  }
}

TEST_F(SetupDataList, RefusesANodeAlreadyLinked) {
  for (unsigned twice = 0; twice < 3; twice++) {
    bp->hdr.setup_data = 0;
    for (unsigned i = 0; i < 3; i++)
      ASSERT_EQ(setup_data_append(bp.get(), node(i, i + 1)), 0);

    EXPECT_EQ(setup_data_append(bp.get(), node_base + twice * node_stride), -err::inval) << "node " << twice;
    EXPECT_EQ(list_types(), (std::vector<u32>{1, 2, 3})) << "node " << twice;
  }
}

}  // namespace
}  // namespace orvex
