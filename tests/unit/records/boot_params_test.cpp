// What the layout asserts cannot show: the clamped counts and the split
// 64-bit fields.
#include "orvex/boot_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>


namespace orvex {
namespace {

// The memset also clears any padding, so a raw read at any offset starts from zero and a nonzero
// byte can only come from the helper under test.
std::unique_ptr<boot_params> zeroed_record() {
  auto bp = std::make_unique<boot_params>();
  std::memset(bp.get(), 0, sizeof(boot_params));
  return bp;
}

// Goes round the struct's field names and helpers on purpose. The memcpy is needed because offsets
// such as 0x3A are not multiples of four, and a plain u32 load there would be misaligned.
u32 raw_u32(const void *record, size_t offset) {
  u32 value;
  std::memcpy(&value, static_cast<const u8 *>(record) + offset, sizeof value);
  return value;
}

// The counts are single bytes that can claim more entries than their table holds. With a capacity
// of 6, the raw values 0, 1, 5, 6, 7 and 255 must give 0, 1, 5, 6, 6 and 6.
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
  // Low halves inside the header or the EFI block are given relative to that block, while 0x0C0,
  // 0x0C4 and 0x0C8 count from the start of the record.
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
    // The values fill neither half, the low one, the high one and both. 0x1234'5678'9ABC'DEF0 must
    // leave 0x9ABC'DEF0 at the low offset and 0x1234'5678 at the high one, so swapped halves
    // cannot pass.
    for (u64 value : {u64{0}, u64{0xFFFF'FFFF}, u64{0x1'0000'0000}, u64{0x1234'5678'9ABC'DEF0},
                      ~u64{0}}) {
      // A fresh record for each value keeps a half that the setter forgot from passing on bytes
      // left by the round before.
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
  // A second capability is set beforehand to show that the setter changes its own bit and keeps
  // the others.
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

// The getter must ignore the high half until the capability bit vouches for it: the same two
// fields read as 0xE000'0000 without the bit and as 0x12'E000'0000 with it.
TEST(BootParamsSplitFields, FrameBufferHighHalfNeedsTheCapability) {
  auto bp = zeroed_record();
  bp->screen_info.lfb_base = 0xE000'0000;
  bp->screen_info.ext_lfb_base = 0x12;  // left by a writer that knows no capability bit
  EXPECT_EQ(screen_info_lfb_base(&bp->screen_info), 0xE000'0000u);
  bp->screen_info.capabilities = video_capability_64bit_base;
  EXPECT_EQ(screen_info_lfb_base(&bp->screen_info), 0x12'E000'0000u);
}

}  // namespace
}  // namespace orvex
