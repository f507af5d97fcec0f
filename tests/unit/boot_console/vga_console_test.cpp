/*
 * Tests the VGA text console against a fake screen in fake physical memory and a fake port bus.
 * The cursor lives in the boot parameters' screen_info: a test places it there, writes text, then
 * checks the screen cells, the updated position and the port writes that move the hardware cursor.
 * The later tests cover scrolling and geometries or cursor positions that do not fit the screen.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/common/port_io.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/console/serial_console.h"
#include "boot/decompressor/console/vga_console.h"
#include "orvex/boot_params.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fake_port_bus.h"
#include "tests/support/fake_vga_text.h"

namespace orvex {
namespace {

using test::fake_port_bus;
using test::fake_vga_text;
using test::port_access;

class VgaConsole : public ::testing::Test {
 protected:
  VgaConsole() {
    bp = {};
    boot_params_ptr = &bp;
    port_io_install_defaults();
  }
  ~VgaConsole() override {
    port_io_reset();
    boot_params_ptr = nullptr;
    // One test turns the serial console on, so the base is cleared here to keep it out of the
    // tests that follow.
    serial_console_reset();
  }
  void cursor_at(u8 x, u8 y) {
    bp.screen_info.orig_x = x;
    bp.screen_info.orig_y = y;
  }
  // The cursor address goes out in two halves, each an index write to 0x3D4 and a data write to
  // 0x3D5: register 14 takes the high byte and 15 the low. Cell 81 gives 0 and 0x51.
  std::vector<port_access> cursor_writes(u32 cell) const {
    return {{port_access::out8, 0x3D4, 14},
            {port_access::out8, 0x3D5, static_cast<u16>((cell >> 8) & 0xFF)},
            {port_access::out8, 0x3D4, 15},
            {port_access::out8, 0x3D5, static_cast<u16>(cell & 0xFF)}};
  }

  test::fake_phys_mem mem;
  fake_port_bus bus;
  boot_params bp;
};

TEST_F(VgaConsole, LineFeedStartsTheNextRow) {
  fake_vga_text screen(mem, 80, 25);
  console_write("A\nB");
  EXPECT_EQ(screen.character(0, 0), 'A');
  EXPECT_EQ(screen.character(0, 1), 'B');
  EXPECT_EQ(bp.screen_info.orig_x, 1);
  EXPECT_EQ(bp.screen_info.orig_y, 1);
  // Cell 81 is row 1 times 80 plus column 1. Comparing the whole log also shows that the hardware
  // cursor moves once per console_write, not once per character.
  EXPECT_EQ(bus.log, cursor_writes(81));
}

TEST_F(VgaConsole, OnlyCharacterBytesAreWritten) {
  fake_vga_text screen(mem, 80, 25);
  screen.attribute(0, 0) = 0x1E;
  console_write("Q");
  EXPECT_EQ(screen.character(0, 0), 'Q');
  EXPECT_EQ(screen.attribute(0, 0), 0x1E);
}

TEST_F(VgaConsole, TheLastColumnWrapsToTheNextRow) {
  fake_vga_text screen(mem, 80, 25);
  // Y fills column 79, so the cursor wraps to column 0 of row 4, where Z lands and leaves it at
  // column 1.
  cursor_at(79, 3);
  console_write("YZ");
  EXPECT_EQ(screen.character(79, 3), 'Y');
  EXPECT_EQ(screen.character(0, 4), 'Z');
  EXPECT_EQ(bp.screen_info.orig_x, 1);
  EXPECT_EQ(bp.screen_info.orig_y, 4);
}

// Gives each row its own letter and attribute, so a scroll by the wrong distance, or one that
// moves characters without their attributes, shows up.
class VgaScroll : public VgaConsole {
 protected:
  // Row y holds 'a' + y with attribute 0x10 + y.
  void fill(fake_vga_text &screen) {
    for (u32 y = 0; y < 25; ++y)
      for (u32 x = 0; x < 80; ++x) {
        screen.character(x, y) = static_cast<u8>('a' + y);
        screen.attribute(x, y) = static_cast<u8>(0x10 + y);
      }
  }
  void expect_scrolled_once(fake_vga_text &screen) {
    // Stops before row 23, which holds the old last row with the test's own X in it; the callers
    // check that row themselves.
    for (u32 y = 0; y < 23; ++y) {
      EXPECT_EQ(screen.row(y), std::string(80, static_cast<char>('a' + y + 1))) << "row " << y;
      EXPECT_EQ(screen.attribute(5, y), 0x10 + y + 1);
    }
    EXPECT_EQ(screen.row(24), std::string(80, ' '));
    EXPECT_EQ(screen.attribute(0, 24), 0x10 + 24);  // attributes of the last row stay
    EXPECT_EQ(bp.screen_info.orig_y, 24);
    EXPECT_EQ(bp.screen_info.orig_x, 0);
  }
};

TEST_F(VgaScroll, LineFeedOnTheLastRowScrollsByOneRow) {
  fake_vga_text screen(mem, 80, 25);
  fill(screen);
  cursor_at(0, 24);
  console_write("X\n");
  expect_scrolled_once(screen);
  EXPECT_EQ(screen.character(0, 23), 'X');
  // The rest of the old last row moved up with the X; its letter is y, 'a' + 24.
  EXPECT_EQ(screen.character(1, 23), 'a' + 24);
}

TEST_F(VgaScroll, ACharacterInTheLastCellScrollsTheSameWay) {
  fake_vga_text screen(mem, 80, 25);
  fill(screen);
  cursor_at(79, 24);
  // The X fills column 79 of row 24, and the wrap to a row that does not exist triggers the scroll
  // without a line feed.
  console_write("X");
  expect_scrolled_once(screen);
  EXPECT_EQ(screen.character(79, 23), 'X');
}

// A zero width or height means there is no usable text screen. The serial port still receives the
// text in both rounds, so the early return concerns the screen only.
TEST_F(VgaConsole, ZeroGeometryLeavesTextMemoryAndCursorAlone) {
  serial_console_base = 0x3F8;
  test::fake_uart16550 &uart = bus.add_uart(0x3F8);
  for (auto geometry : {std::pair{0, 25}, std::pair{80, 0}}) {
    fake_vga_text screen(mem, geometry.first, geometry.second);
    const std::vector<u8> before = screen.snapshot();
    bus.log.clear();
    cursor_at(3, 4);
    console_write("text\n");
    EXPECT_EQ(screen.snapshot(), before);
    EXPECT_TRUE(bus.accesses_to(0x3D4, 2).empty());
    EXPECT_EQ(bp.screen_info.orig_x, 3);
  }
  EXPECT_EQ(uart.transmitted, "text\r\ntext\r\n");
}

// A loader's geometry of 255 x 255 cells is four times the text window: the
// rows are cut to what the window holds (ASan catches any write past it).
TEST_F(VgaConsole, GeometryIsBoundedByTheTextWindow) {
  fake_vga_text screen(mem, 255, 255);
  // A cell takes two bytes, so a row takes 510, and the division drops a partial row at the end of
  // the window.
  const u32 rows = vga::text_window_size / (2 * 255);
  cursor_at(0, 200);
  console_write("x\n\n\n");
  EXPECT_EQ(bp.screen_info.orig_y, rows - 1);
  // 300 lines exceed even the claimed 255 rows, so the console must scroll many times with the
  // cursor held on the last row.
  for (int i = 0; i < 300; ++i)
    console_write("line\n");
  EXPECT_EQ(bp.screen_info.orig_y, rows - 1);
  // After the final line feed the cursor row is blank, so the last text stands one row above it.
  EXPECT_EQ(screen.character(0, rows - 2), 'l');
}

TEST_F(VgaConsole, ACursorOutsideTheScreenStartsAtItsLastCell) {
  fake_vga_text screen(mem, 80, 25);
  // Each coordinate is limited on its own: column 200 becomes 79 and row 100 becomes 24.
  cursor_at(200, 100);
  console_write("Z");
  EXPECT_EQ(screen.character(79, 23), 'Z');  // written at the last cell, then scrolled up
  EXPECT_EQ(bp.screen_info.orig_x, 0);
  EXPECT_EQ(bp.screen_info.orig_y, 24);
}

TEST_F(VgaConsole, MonochromeAdapterUsesItsOwnCursorPort) {
  fake_vga_text screen(mem, 80, 25);
  vga_crtc_port = vga::mono_crtc_port;
  console_write("ab");
  EXPECT_EQ(bus.accesses_to(0x3D4, 2).size(), 0u);
  // Four accesses are one cursor update, an index and a data write for each half of the address.
  EXPECT_EQ(bus.accesses_to(0x3B4, 2).size(), 4u);
}

}  // namespace
}  // namespace orvex
