// The setup's formatter, case by case, and the bound that keeps text_print
// inside its stack buffer.
#include <gtest/gtest.h>

#include <string>

#include "boot/setup/console.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

// Formats into a local buffer and also checks, for each conversion tried, that the returned count
// equals the length of the text.
std::string format(const char *fmt, ...) {
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  const int n = text_format(buffer, fmt, args);
  va_end(args);
  EXPECT_EQ(n, static_cast<int>(std::string(buffer).size()));
  return buffer;
}

TEST(text_format, conversions) {
  EXPECT_EQ(format("%03X", 0x1A), "01A");
  EXPECT_EQ(format("%-6s|", "VGA"), "VGA   |");
  // The octal prefix is added even to zero, and precision zero in the next line still prints the
  // digit. The C library gives "0" and an empty text for these.
  EXPECT_EQ(format("%#o", 0), "00");
  EXPECT_EQ(format("%.0d", 0), "0");
  EXPECT_EQ(format("%p", reinterpret_cast<void *>(0x1234)), "00001234");
  EXPECT_EQ(format("%q"), "%q");
  EXPECT_EQ(format("50%"), "50%");
  EXPECT_EQ(format("%d %i %u", -5, 7, 0xFFFFFFFFu), "-5 7 4294967295");
  EXPECT_EQ(format("%+d % d", 3, 4), "+3  4");
  EXPECT_EQ(format("%x %X %#x %#X", 0xbeef, 0xbeef, 0x1f, 0x1f), "beef BEEF 0x1f 0X1F");
  // The h modifier keeps 16 bits: 0x1FFFF becomes 0xFFFF, which is -1 when signed, and 0x12345
  // becomes 2345.
  EXPECT_EQ(format("%hd %hx", 0x1FFFF, 0x12345), "-1 2345");
  EXPECT_EQ(format("%ld", 12), "12");
  // Zero padding goes between the sign and the digits, and the sign counts towards the width of
  // five.
  EXPECT_EQ(format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(format("%*d|%-*d", 4, 1, 3, 2), "   1|2  ");
  // A negative width argument means left alignment with its absolute value.
  EXPECT_EQ(format("%*d", -4, 1), "1   ");
  EXPECT_EQ(format("%.3d|%.*s", 7, 2, "abcdef"), "007|ab");
  EXPECT_EQ(format("%3c|%-3c|", 'a', 'b'), "  a|b  |");
  EXPECT_EQ(format("%4dx%-7s", 640, "480x8"), " 640x480x8  ");
}

TEST(text_format, n_counts_what_came_before) {
  int count = -1;
  EXPECT_EQ(format("abc%n%d", &count, 5), "abc5");
  EXPECT_EQ(count, 3);
}

TEST(text_format, bounded_form_cuts_and_counts_everything) {
  char buffer[8];
  const std::string text = "a long message";
  EXPECT_EQ(text_format_to(buffer, "%s", "x"), 1);
  va_list none{};
  (void)none;
  char small[6];
  auto bounded = [&](const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = text_format_bounded(small, sizeof(small), fmt, args);
    va_end(args);
    return n;
  };
  // Six bytes hold five characters and the terminator, yet the count is 14, the length of the
  // whole text.
  EXPECT_EQ(bounded("%s", text.c_str()), static_cast<int>(text.size()));
  EXPECT_STREQ(small, "a lon");
}

class text_print_test : public realmode_test {};

TEST_F(text_print_test, output_longer_than_the_buffer_is_cut_not_overrun) {
  // The text exceeds the print buffer by 100 characters. One place goes to the terminator, so size
  // - 1 characters reach the screen while the full length is returned.
  const std::string longer(setup_print_buffer_size + 100, 'x');
  EXPECT_EQ(text_print("%s", longer.c_str()), static_cast<int>(longer.size()));
  EXPECT_EQ(machine.teletype, longer.substr(0, setup_print_buffer_size - 1));
}

}  // namespace
}  // namespace orvex::test
