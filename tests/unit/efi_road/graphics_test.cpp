// The frame buffer handed to the kernel proper: the "video=efifb:" options,
// the choice of instance and mode, screen_info for each pixel format, the
// mode list with its key wait, and the UGA fallback, in both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/graphics.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/video_options.h"
#include "tests/support/fake_efi_devices.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_gop;
using test::fake_efi_gop_mode;
using test::fake_efi_uga;
using test::fake_efi_width;

constexpr u32 rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr u32 bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr u32 mask = PixelBitMask;
constexpr u32 blt = PixelBltOnly;
// The channels take 5 + 6 + 5 = 16 bits and end at bit 15, so a pixel takes 2 bytes.
constexpr efi_pixel_bitmask_t rgb565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask_t rgb888 = {0xff0000, 0x00ff00, 0x0000ff, 0};
// The channels in the top three bytes, the low byte unused: 4 bytes a pixel.
constexpr efi_pixel_bitmask_t high_rgb = {0xff00'0000, 0x00ff'0000, 0x0000'ff00, 0};

// The parser updates this global record and leaves it alone on invalid items, so a case that does
// not start from zero would see the previous one's result.
void reset_video_options() { efi_video_options = {}; }

TEST(EfiVideoOptions, LastValidItemWins) {
  struct row {
    const char *text;
    u32 option;
    u32 a, b;  // mode, or width and height
    s32 format;
    u8 depth;
  };
  // Numbers follow the C prefixes: 0x10 is 16 and 010 is 8, while an empty number after "mode="
  // counts as 0. Trailing characters make the whole item invalid, as in "5x" or "bgrx".
  const row rows[] = {
      {"list,auto", efi_video_auto, 0, 0, 0, 0},
      {"1024x768-bgr,junk", efi_video_resolution, 1024, 768, efi_video_format_bgr, 0},
      {"1024x768-rgb", efi_video_resolution, 1024, 768, efi_video_format_rgb, 0},
      {"800x600-24", efi_video_resolution, 800, 600, efi_video_format_any, 24},
      {"640x480", efi_video_resolution, 640, 480, efi_video_format_any, 0},
      {"mode=", efi_video_mode, 0, 0, 0, 0},
      {"mode=0x10", efi_video_mode, 16, 0, 0, 0},
      {"mode=010", efi_video_mode, 8, 0, 0, 0},
      {"auto,mode=3", efi_video_mode, 3, 0, 0, 0},
      {"list", efi_video_list, 0, 0, 0, 0},
      // Invalid items leave the record alone.
      {"800x", efi_video_none, 0, 0, 0, 0},
      {"mode=5x", efi_video_none, 0, 0, 0, 0},
      {"800x600-", efi_video_none, 0, 0, 0, 0},
      {"800x600-bgrx", efi_video_none, 0, 0, 0, 0},
      {"autox,listy", efi_video_none, 0, 0, 0, 0},
      {"x800", efi_video_none, 0, 0, 0, 0},
      {"", efi_video_none, 0, 0, 0, 0},
      {"auto,800x", efi_video_auto, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    reset_video_options();
    efi_parse_video_options(r.text);
    EXPECT_EQ(efi_video_options.option, r.option);
    // The mode number and the resolution are compared only for the option that uses them, because
    // column a stands for either.
    if (r.option == efi_video_mode) {
      EXPECT_EQ(efi_video_options.mode, r.a);
    }
    if (r.option == efi_video_resolution) {
      EXPECT_EQ(efi_video_options.res.width, r.a);
      EXPECT_EQ(efi_video_options.res.height, r.b);
      EXPECT_EQ(efi_video_options.res.format, r.format);
      EXPECT_EQ(efi_video_options.res.depth, r.depth);
    }
  }
}

// A later mode number overwrites only what it sets.
TEST(EfiVideoOptions, ModeKeepsTheResolutionsOtherFields) {
  reset_video_options();
  efi_parse_video_options("1024x768-bgr,mode=2");
  EXPECT_EQ(efi_video_options.option, efi_video_mode);
  EXPECT_EQ(efi_video_options.mode, 2u);
  // The height and the format are left from the first item, although the option now selects by
  // mode number.
  EXPECT_EQ(efi_video_options.res.height, 768u);
  EXPECT_EQ(efi_video_options.res.format, efi_video_format_bgr);
}

TEST(EfiGopPixels, MaskPositionSizeAndBitCount) {
  struct row {
    u32 mask;
    u8 position, size;
  };
  // The position is the lowest set bit and the size the span up to the highest: 0xf800 runs from
  // bit 11 to bit 15, so 11 and 5. Holes count as part of the span, which is why 0x80000001 gives
  // 32 with only two bits set.
  const row rows[] = {{0, 0, 0}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x1f, 0, 5}, {0xff00'0000, 24, 8}, {0x0f0, 4, 4},
                      {0x8000'0001, 0, 32}};
  for (const row &r : rows) {
    // Starting from 0xee shows that both outputs are written even for an empty mask, which must
    // give 0 and 0.
    u8 position = 0xee, size = 0xee;
    efi_gop_mask_position_size(r.mask, &position, &size);
    EXPECT_EQ(position, r.position) << std::hex << r.mask;
    EXPECT_EQ(size, r.size) << std::hex << r.mask;
  }
  EXPECT_EQ(efi_gop_pixel_bit_count(mask, rgb565), 16);
  EXPECT_EQ(efi_gop_pixel_bit_count(mask, rgb888), 24);
  // The count is the sum of the channel sizes, 8 + 8 + 8 = 24, even though these masks reach up to
  // bit 31. The fixed formats give 32 and ignore the masks.
  EXPECT_EQ(efi_gop_pixel_bit_count(mask, high_rgb), 24);
  EXPECT_EQ(efi_gop_pixel_bit_count(mask, {}), 0);
  EXPECT_EQ(efi_gop_pixel_bit_count(rgb, {}), 32);
  EXPECT_EQ(efi_gop_pixel_bit_count(bgr, rgb565), 32);
}

// Global for the lambda in setup(), which captures nothing.
boot_params graphics_params;

// The options are reset after each test as well as before it, so that they do not reach other
// suites in the same process.
class EfiGraphics : public test::RoadTest {
 protected:
  EfiGraphics() { reset_video_options(); }
  ~EfiGraphics() override { reset_video_options(); }

  // Parses the options, zeroes the parameters, then runs the graphics step. Without options the
  // record stays as it is. The returned reference is to the global, so the next call overwrites
  // what it shows, and a second call with new options needs reset_video_options() first.
  const screen_info &setup(const char *options = nullptr) {
    if (options != nullptr)
      efi_parse_video_options(options);
    std::memset(&graphics_params, 0, sizeof graphics_params);
    fw.run([] { efi_setup_graphics(&graphics_params.screen_info); });
    EXPECT_EQ(fw.outstanding_pool_blocks(), 0u) << "handle buffers and mode information are given back";
    return graphics_params.screen_info;
  }
};

TEST_P(EfiGraphics, ScreenInfoForEachPixelFormat) {
  // screen_info bytes 0x0f (type), 0x12.. (width, height, depth, base, size),
  // 0x24 (line length), 0x26.. (colours), 0x2e (pages), 0x36 (capabilities),
  // 0x3a (high base).
  auto expect = [](u16 w, u16 h, u16 depth, u32 base, u32 size, u16 line, std::array<u8, 8> colours,
                   u32 caps, u32 high) {
    // Starts from zero, so any byte not set below is also expected to be zero in screen_info.
    std::array<u8, 64> b{};
    b[0x0f] = 0x70;
    std::memcpy(&b[0x12], &w, 2);
    std::memcpy(&b[0x14], &h, 2);
    std::memcpy(&b[0x16], &depth, 2);
    std::memcpy(&b[0x18], &base, 4);
    std::memcpy(&b[0x1c], &size, 4);
    std::memcpy(&b[0x24], &line, 2);
    std::memcpy(&b[0x26], colours.data(), 8);
    b[0x32] = 1;  // pages
    std::memcpy(&b[0x36], &caps, 4);
    std::memcpy(&b[0x3a], &high, 4);
    return b;
  };
  struct check {
    const char *what;
    fake_efi_gop_mode mode;
    u64 frame_buffer;
    std::array<u8, 64> want;
  };
  // The line length comes from the pixels per scan line, not the width: 832 * 4 = 3328 bytes for
  // the 800-pixel row. The colours are pairs of size and position for red, green, blue and
  // reserved. The gapped masks give depth 24 but 4 bytes a pixel, since the highest channel ends
  // at bit 31. The base 0x800001000 splits into 0x1000 below and 8 above, and raises the
  // capabilities from 1 to 3.
  const check rows[] = {
      {"rgb", {800, 600, rgb, {}, 832}, 0xc000'0000,
       expect(800, 600, 32, 0xc000'0000, 832 * 4 * 600, 832 * 4, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0)},
      {"bgr", {1280, 800, bgr}, 0x8000'0000,
       expect(1280, 800, 32, 0x8000'0000, 1280 * 4 * 800, 1280 * 4, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0)},
      {"565", {640, 480, mask, rgb565, 640}, 0x8000'0000,
       expect(640, 480, 16, 0x8000'0000, 640 * 2 * 480, 640 * 2, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0)},
      {"masks with a gap below", {640, 480, mask, high_rgb, 640}, 0x8000'0000,
       expect(640, 480, 24, 0x8000'0000, 640 * 4 * 480, 640 * 4, {8, 24, 8, 16, 8, 8, 0, 0}, 1, 0)},
      {"above 4 GiB", {1024, 768, bgr}, 0x8'0000'0000 + 0x1000,
       expect(1024, 768, 32, 0x1000, 1024 * 4 * 768, 1024 * 4, {8, 16, 8, 8, 8, 0, 8, 24}, 3, 8)},
  };
  for (const check &r : rows) {
    SCOPED_TRACE(r.what);
    // Made anew for each row, so that a single instance exists and the choice between instances
    // plays no part.
    fake_efi_gop gop(fw, {r.mode}, 0, false, r.frame_buffer);
    const screen_info &si = setup();
    std::array<u8, 64> got;
    // The raw bytes are compared because the kernel proper reads this record by its layout; a
    // field at the wrong offset would pass a comparison by name.
    std::memcpy(got.data(), &si, 64);
    EXPECT_EQ(got, r.want);
  }
}

// Mode 0 is the smaller current one, modes 1 and 2 share an area but differ in depth (24 and 32
// bits), and mode 3 is the largest but has no frame buffer to draw into.
std::vector<fake_efi_gop_mode> auto_modes(bool mask_first) {
  const fake_efi_gop_mode m24 = {1024, 768, mask, rgb888};
  const fake_efi_gop_mode m32 = {1024, 768, bgr};
  return {{800, 600, bgr}, mask_first ? m24 : m32, mask_first ? m32 : m24, {1600, 1200, blt}};
}

TEST_P(EfiGraphics, AutoTakesTheLargestAreaThenTheDeepest) {
  fake_efi_gop gop(fw, auto_modes(true), 0);
  EXPECT_EQ(setup("auto").lfb_depth, 32);
  EXPECT_EQ(gop.set_calls, std::vector<u32>{2}) << "equal area, more bits; blt-only modes are never taken";
}

TEST_P(EfiGraphics, AutoKeepsTheEarlierOfEqualModes) {
  // The 32-bit mode is now number 1. Number 2 has the same area but only 24 bits, so it must not
  // displace it.
  fake_efi_gop gop(fw, auto_modes(false), 0);
  setup("auto");
  EXPECT_EQ(gop.set_calls, std::vector<u32>{1});
}

TEST_P(EfiGraphics, AutoPrefersALargerArea) {
  auto modes = auto_modes(true);
  // The new mode gets number 4. Its area of 1280 * 1024 = 1310720 beats the 786432 of modes 1 and
  // 2; the blt-only mode before it is larger still, but not eligible.
  modes.push_back({1280, 1024, bgr});
  fake_efi_gop gop(fw, modes, 0);
  EXPECT_EQ(setup("auto").lfb_width, 1280);
  EXPECT_EQ(gop.set_calls, std::vector<u32>{4});
}

TEST_P(EfiGraphics, ResolutionRequests) {
  // Two modes share 1024x768, so the suffix decides between them.
  const std::vector<fake_efi_gop_mode> modes = {{800, 600, bgr}, {1024, 768, mask, rgb565}, {1024, 768, rgb}};
  struct row {
    const char *options;
    std::vector<u32> set;
    const char *console;
  };
  // Without a suffix the first match is taken, number 1. "-32" passes over its 16 bits and reaches
  // number 2 through the depth. "-bgr" exists only at 800x600, so nothing matches, and mode 3 is
  // one past the last number.
  const row rows[] = {
      {"800x600", {}, ""},  // the current mode: no SetMode
      {"1024x768", {1}, ""},
      {"1024x768-rgb", {2}, ""},
      {"1024x768-32", {2}, ""},
      {"1024x768-16", {1}, ""},
      {"1024x768-bgr", {}, "EFI stub: ERROR: Couldn't find requested mode\n"},
      {"mode=2", {2}, ""},
      {"mode=0", {}, ""},
      {"mode=3", {}, "EFI stub: ERROR: Requested mode is invalid\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.options);
    fw.clear_console();
    reset_video_options();
    // A fresh instance for each row starts at mode 0 again with no SetMode calls recorded.
    fake_efi_gop gop(fw, modes, 0);
    setup(r.options);
    EXPECT_EQ(gop.set_calls, r.set);
    EXPECT_EQ(fw.console_text(), r.console);
  }
}

TEST_P(EfiGraphics, ModeNumberChecks) {
  fake_efi_gop gop(fw, {{800, 600, bgr}, {640, 480, blt}, {1024, 768, bgr}}, 0);
  // The number is in range, but the mode has no frame buffer, so it is refused before any SetMode.
  setup("mode=1");
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Invalid PixelFormat\n");
  EXPECT_TRUE(gop.set_calls.empty());
  fw.clear_console();
  // Mode 2 is valid in itself, so only the failing query can turn it down.
  fw.fail_call("QueryMode", 1, EFI_DEVICE_ERROR);
  reset_video_options();
  setup("mode=2");
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Couldn't get mode information\n");
  // After a refused request the current mode, 800x600, is described instead of nothing.
  EXPECT_EQ(graphics_params.screen_info.lfb_width, 800);
}

TEST_P(EfiGraphics, FailedSetModeDescribesTheCurrentMode) {
  fake_efi_gop gop(fw, {{800, 600, bgr}, {1024, 768, bgr}}, 0);
  gop.set_status = EFI_DEVICE_ERROR;
  // The width is that of mode 0, because the switch to mode 1 did not happen.
  EXPECT_EQ(setup("mode=1").lfb_width, 800);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\n");
}

TEST_P(EfiGraphics, TheInstanceOnTheConsoleWins) {
  // On the console but blt-only, so being on the console is not enough: the instance must also be
  // usable. The winner below is the last one installed, which rules out a plain first match.
  fake_efi_gop unusable(fw, {{640, 480, blt}}, 0, true);
  fake_efi_gop first(fw, {{800, 600, bgr}}, 0, false, 0x8000'0000);
  fake_efi_gop console(fw, {{1024, 768, bgr}}, 0, true, 0x9000'0000);
  EXPECT_EQ(setup().lfb_base, 0x9000'0000u);
}

TEST_P(EfiGraphics, WithoutTheConsoleTheFirstUsableWins) {
  // The only instance on the console cannot be used, so the choice falls to the earliest of the
  // usable ones.
  fake_efi_gop unusable(fw, {{640, 480, blt}}, 0, true);
  fake_efi_gop first(fw, {{800, 600, bgr}}, 0, false, 0x8000'0000);
  fake_efi_gop second(fw, {{1024, 768, bgr}}, 0, false, 0x9000'0000);
  EXPECT_EQ(setup().lfb_base, 0x8000'0000u);
}

// A firmware whose Mode record has no mode information is not described.
TEST_P(EfiGraphics, MissingModeInformationIsUnusable) {
  fake_efi_gop gop(fw, {{800, 600, bgr}}, 0);
  // Clears the pointer to the mode information, which follows two 32-bit fields and so sits at
  // offset 8 in both widths; only its own size differs, 8 or 4 bytes.
  std::memset(reinterpret_cast<u8 *>(gop.mode_record) + 8, 0, is64() ? 8 : 4);
  fake_efi_uga uga(fw, 640, 480, false);
  EXPECT_EQ(setup().lfb_width, 640) << "falls back to UGA";
}

// The star marks the current mode and the minus one that cannot be used. A bit-mask mode shows its
// depth, and a pixel format that is not known prints as xxx.
constexpr char list_text[] =
    "Available graphics modes are 0-3\n"
    "  * = current mode\n  - = unusable mode\n"
    "Mode   0 * : Resolution 800x600-bgr\n"
    "Mode   1   : Resolution 1024x768-16\n"
    "Mode   2  -: Resolution 1600x1200-blt\n"
    "Mode   3  -: Resolution 320x200-xxx\n"
    "\nPress any key to continue (or wait 10 seconds)\n";

// Keep this in step with list_text, which spells out these four modes in the same order with mode
// 0 current.
std::vector<fake_efi_gop_mode> list_modes() {
  return {{800, 600, bgr}, {1024, 768, mask, rgb565}, {1600, 1200, blt}, {320, 200, 9}};
}

TEST_P(EfiGraphics, ListWaitsForAKey) {
  fake_efi_gop gop(fw, list_modes(), 0);
  // Queued before the list is printed, so the wait ends at once and the clock does not move.
  fw.queue_key(0, u'x');
  const u64 start = fw.now();
  EXPECT_EQ(setup("list").lfb_width, 800);
  EXPECT_EQ(fw.console_text(), list_text);
  EXPECT_EQ(fw.now(), start) << "the key came first";
  EXPECT_TRUE(gop.set_calls.empty());
  // The wait's timer event has to be closed even when the key comes before it fires.
  EXPECT_EQ(fw.calls("CloseEvent"), 1);
}

TEST_P(EfiGraphics, ListTimesOutAfterTenSeconds) {
  fake_efi_gop gop(fw, list_modes(), 0);
  const u64 start = fw.now();
  setup("list");
  EXPECT_EQ(fw.console_text(), list_text);
  // UEFI timers count in units of 100 ns, so 100000000 of them are 10 seconds.
  EXPECT_EQ(fw.now() - start, 100'000'000u);
}

TEST_P(EfiGraphics, ListWithoutConsoleInputStalls) {
  fake_efi_gop gop(fw, list_modes(), 0);
  // With no input there is nothing to wait on, so the list is followed by an error and a plain
  // delay of the same ten seconds.
  fw.drop_console_input();
  const u64 start = fw.now();
  setup("list");
  EXPECT_EQ(fw.console_text(),
            std::string(list_text) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n");
  EXPECT_EQ(fw.now() - start, 100'000'000u);
}

TEST_P(EfiGraphics, ListOfNoModesPrintsNoRange) {
  fake_efi_gop gop(fw, {{800, 600, bgr}}, 0);
  *reinterpret_cast<u32 *>(gop.mode_record) = 0;  // MaxMode
  fw.queue_key(0, u'x');
  setup("list");
  // The last number is the count less one, which for a count of 0 would wrap to 4294967295 in 32
  // bits, so the range line must be left out.
  EXPECT_EQ(fw.console_text().find("Available graphics modes"), std::string::npos) << fw.console_text();
}

TEST_P(EfiGraphics, UgaWithPciIoWins) {
  fake_efi_uga first(fw, 640, 480, false);
  // Installed second, so it is chosen for its PCI I/O and not for its place in the order.
  fake_efi_uga second(fw, 1024, 768, true);
  const screen_info &si = setup();
  EXPECT_EQ(si.orig_video_isVGA, 0x70);
  EXPECT_EQ(si.lfb_width, 1024);
  EXPECT_EQ(si.lfb_height, 768);
  EXPECT_EQ(si.lfb_depth, 32);
  EXPECT_EQ(si.red_pos, 16);
  EXPECT_EQ(si.rsvd_pos, 24);
  // UGA reports a resolution but no frame buffer address or line length, so these fields stay
  // zero.
  EXPECT_EQ(si.lfb_base, 0u);
  EXPECT_EQ(si.lfb_linelength, 0);
  EXPECT_EQ(si.capabilities, 0u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiGraphics, UgaFirstThatAnswersWithoutPciIo) {
  fake_efi_uga broken(fw, 320, 200, false);
  // The first instance fails its query, so the search has to go on. Of the two that answer,
  // neither with PCI I/O, the earlier one is kept.
  broken.get_status = EFI_DEVICE_ERROR;
  fake_efi_uga first(fw, 640, 480, false);
  fake_efi_uga second(fw, 1024, 768, false);
  EXPECT_EQ(setup().lfb_width, 640);
}

TEST_P(EfiGraphics, NeitherProtocolLeavesScreenInfoZero) {
  // No graphics device was installed, so the record must come back just as setup() zeroed it.
  const screen_info &si = setup();
  const std::array<u8, 64> zero{};
  std::array<u8, 64> got;
  std::memcpy(got.data(), &si, 64);
  EXPECT_EQ(got, zero);
}

TEST_P(EfiGraphics, StubOptionsReachTheVideoParser) {
  struct row {
    const char *cmdline;
    u32 option;
  };
  // Only the text after "efifb:" reaches the video parser, and it ends at the space before
  // "quiet". Another driver's name, a missing colon or an empty list leaves the option unset.
  const row rows[] = {{"video=efifb:auto", efi_video_auto},
                      {"video=efifb", efi_video_none},
                      {"video=vesafb:auto", efi_video_none},
                      {"video=efifb:", efi_video_none},
                      {"video=efifb:list quiet", efi_video_list}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.cmdline);
    reset_video_options();
    static const char *line;
    // Assigned apart from the declaration, because the initializer of a static would run for the
    // first row only.
    line = r.cmdline;
    fw.run([] { efi_parse_stub_options(line); });
    EXPECT_EQ(efi_video_options.option, r.option);
  }
}

// Runs each EfiGraphics test once for either firmware width; the option and pixel tests above are
// plain tests and run once.
INSTANTIATE_TEST_SUITE_P(Widths, EfiGraphics, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
