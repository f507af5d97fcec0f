// Video mode selection over a scripted VGA BIOS: presets, menu positions and
// resolutions, the menu with keys and a fake clock, and the screen restore.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "boot/setup/video.h"
#include "orvex/setup_layout.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

class video_test : public realmode_test {
 protected:
  video_test() {
    setup_heap_end = 0xFBF0;
    machine.on_ax(0x10, 0x1200, [](const bios_regs &, bios_regs &out) { out.bx = 0x0003; });
    machine.on_ax(0x10, 0x1A00, [](const bios_regs &, bios_regs &out) { out.al = 0x1A; });
    machine.on(0x10, 0x0F, [this](const bios_regs &, bios_regs &out) {
      out.al = mode;
      out.bh = 0;
    });
    machine.on(0x10, 0x00, [this](const bios_regs &in, bios_regs &) { mode = in.al; });
    machine.on(0x10, 0x03, [](const bios_regs &, bios_regs &out) {
      out.dx = 0x0305;  // row 3, column 5
      out.cx = 0x0607;
    });
    // Keys are typed once the prompt waits (after its flush): from the
    // first clock read on.
    machine.on(0x16, 0x01, [this](const bios_regs &, bios_regs &out) {
      out.eflags = keys.empty() || seconds == 0 ? 0x40 : 0;
    });
    machine.on(0x16, 0x00, [this](const bios_regs &, bios_regs &out) {
      out.al = keys.empty() ? 0 : keys.front();
      if (!keys.empty())
        keys.pop_front();
    });
    // Each clock read moves the seconds on, so a wait times out quickly.
    machine.on(0x1A, 0x02, [this](const bios_regs &, bios_regs &out) { out.dh = static_cast<u8>(++seconds); });
    machine.put_u16(0x44A, 80);
    *machine.linear(0x484) = 24;
    machine.put_u16(0x485, 16);
    *machine.linear(0x3CC) = 0;
  }
  void select(u16 vid_mode, const std::string &typed = "") {
    for (char c : typed)
      keys.push_back(static_cast<u8>(c));
    setup_boot_params.hdr.vid_mode = vid_mode;
    video_mode_select();
  }
  u8 mode = 3;
  std::deque<u8> keys;
  u32 seconds = 0;
};

TEST_F(video_test, normal_and_current) {
  select(0xFFFF);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0xFFFF);
  EXPECT_EQ(setup_boot_params.screen_info.orig_video_cols, 80);
  EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 25);
  EXPECT_EQ(setup_boot_params.screen_info.orig_video_isVGA, 1);
  EXPECT_EQ(setup_boot_params.screen_info.orig_x, 5);
  EXPECT_EQ(setup_boot_params.screen_info.orig_y, 3);
  EXPECT_EQ(machine.calls_to(0x10, 0x00).size(), 1u);  // mode 3 set once

  setup_state_reset();
  machine.calls.clear();
  select(0x0F04);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
  EXPECT_TRUE(machine.calls_to(0x10, 0x00).empty());
}

TEST_F(video_test, numbers_positions_and_resolutions) {
  struct {
    u16 request;
    u16 rows;
  } cases[] = {{0x0F01, 50}, {0x0F02, 43}, {1, 50}, {6, 60}, {0x1E50, 30}, {0xFFFE, 50}};
  for (const auto &c : cases) {
    setup_state_reset();
    setup_heap_end = 0xFBF0;
    select(c.request);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.request);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, c.rows) << c.request;
  }
}

TEST_F(video_test, an_undefined_number_asks_and_a_timeout_keeps_the_mode) {
  select(0x50A);
  EXPECT_NE(machine.teletype.find("Undefined video mode number: 50a\r\n"), std::string::npos);
  EXPECT_NE(machine.teletype.find("or wait 30 sec\r\n"), std::string::npos);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
  EXPECT_EQ(seconds, 31u);  // t0, then 30 changes
}

TEST_F(video_test, the_menu_lists_and_takes_an_entry) {
  select(0xFFFD, "x\r" "q\b2\r");
  const std::string &t = machine.teletype;
  EXPECT_NE(t.find("wait 30 sec\r\n\a"), std::string::npos);  // x: a bell and another wait
  EXPECT_NE(t.find("Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n1 F01   80x50      VGA   \r\n"),
            std::string::npos);
  EXPECT_NE(t.find("6 F07   80x60      VGA   \r\n"), std::string::npos);
  EXPECT_NE(t.find("q\b \b2\r\n"), std::string::npos);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 2);
  EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 43);
}

TEST_F(video_test, entries_beyond_16_bits_name_no_mode) {
  // "10F01" would name 0x0F01 if cut to 16 bits; only four characters are
  // kept, so type letters past f instead: "zzzz" is far above 0xFFFF.
  select(0xFFFD, "\rzzzz\r");
  EXPECT_NE(machine.teletype.find("Undefined video mode number: "), std::string::npos);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
}

TEST_F(video_test, an_empty_entry_keeps_the_mode) {
  select(0xFFFD, "\r\r");
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
}

TEST_F(video_test, the_screen_comes_back_after_the_mode_change) {
  // Saved: 80x25 with a mark in the last cell; restored into 80x50 with
  // blank rows below.
  const u32 text = 0xB8000;
  machine.put_u16(text + (80 * 25 - 1) * 2, 0x1F41);
  select(0x0F01);
  EXPECT_EQ(machine.get_u16(text + (80 * 25 - 1) * 2), 0x1F41);
  EXPECT_EQ(machine.get_u16(text + 80 * 49 * 2), 0x0720);
  const auto cursor = machine.calls_to(0x10, 0x02);
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_EQ(cursor[0].in.dh, 3);
  EXPECT_EQ(cursor[0].in.dl, 5);
}

TEST_F(video_test, no_heap_no_saved_screen) {
  setup_heap_end = setup_image_end;
  const u32 text = 0xB8000;
  machine.put_u16(text, 0x1F41);
  select(0xFFFF);
  EXPECT_TRUE(machine.calls_to(0x10, 0x02).empty());
}

}  // namespace
}  // namespace orvex::test
