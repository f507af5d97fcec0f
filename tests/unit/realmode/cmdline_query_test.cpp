// The command-line queries read through the command line's segment.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/setup/cmdline_query.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

class cmdline_query_test : public realmode_test {};

TEST_F(cmdline_query_test, values) {
  char buffer[8];
  set_cmdline("edd=skipmbrx");
  EXPECT_EQ(cmdline_value_of(0x2'0000, "edd", buffer, sizeof(buffer)), 8);
  EXPECT_STREQ(buffer, "skipmbr");
  char wide[32];
  set_cmdline("console=tty0 console=ttyS0,9600", 0x3'0005);
  EXPECT_EQ(cmdline_value_of(0x3'0005, "console", wide, sizeof(wide)), 10);
  EXPECT_STREQ(wide, "ttyS0,9600");
  EXPECT_EQ(cmdline_value_of(0x3'0005, "edd", wide, sizeof(wide)), -1);
  EXPECT_EQ(cmdline_value_of(0, "edd", wide, sizeof(wide)), -1);
}

TEST_F(cmdline_query_test, words) {
  struct {
    const char *line;
    int want;
  } cases[] = {{"root=/dev/sda quiet", 15}, {"quietly", 0}, {"qu quiet", 4}, {"quiet=1", 0}, {"", 0}};
  for (const auto &c : cases) {
    set_cmdline(c.line);
    EXPECT_EQ(cmdline_has_word(0x2'0000, "quiet"), c.want) << c.line;
  }
  EXPECT_EQ(cmdline_has_word(0, "quiet"), -1);
}

TEST_F(cmdline_query_test, the_window_ends_with_the_segment) {
  // Blanks up to "debug" in the last five bytes of the 64 KiB window, and no
  // NUL before it ends: the word is cut off by the window, not found.
  const u32 address = 0x2'0008, window_end = 0x3'0000;  // the segment of 0x20008 ends here
  std::memset(machine.linear(address), ' ', window_end - address);
  std::memcpy(machine.linear(window_end - 5), "debug", 5);
  *machine.linear(window_end) = ' ';
  EXPECT_EQ(cmdline_has_word(address, "debug"), 0);
  std::memcpy(machine.linear(window_end - 5), "debu ", 5);
  EXPECT_EQ(cmdline_has_word(address, "debu"), static_cast<int>(window_end - 5 - address + 1));
}

TEST_F(cmdline_query_test, beyond_real_mode_reach) {
  set_cmdline("debug edd=off", 0x10'0000);
  char buffer[8];
  EXPECT_EQ(setup_cmdline_flag("debug"), -1);
  EXPECT_EQ(setup_cmdline_value("edd", buffer, sizeof(buffer)), -1);
  set_cmdline("debug edd=off", 0xF'FF00);
  EXPECT_EQ(setup_cmdline_flag("debug"), 1);
  EXPECT_EQ(setup_cmdline_value("edd", buffer, sizeof(buffer)), 3);
}

}  // namespace
}  // namespace orvex::test
