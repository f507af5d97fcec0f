/*
 * Checks the exact output of the boot warning, fatal error and number printing functions. Each
 * test captures the console, calls one of them and compares the whole text, so an extra or missing
 * line feed fails. In these tests a halt surfaces as a boot_halted exception, which lets the test
 * go on to inspect the output.
 */
#include <string>

#include <gtest/gtest.h>

#include "boot/decompressor/console/boot_console.h"
#include "tests/support/boot_console_capture.h"

namespace orvex {
namespace {

using test::boot_console_capture;
using test::boot_halted;
using test::fake_cpu;

TEST(BootReport, WarnFramesTheTextWithBlankLines) {
  boot_console_capture console;
  boot_warn("x");
  // wire() shows the carriage return sent before each line feed; text() in the tests below shows
  // plain line feeds.
  EXPECT_EQ(console.wire(), "\r\n\r\nx\r\n\r\n");
}

TEST(BootReport, FatalAddsTheSuffixAndHalts) {
  boot_console_capture console;
  EXPECT_THROW(boot_fatal("Destination address too large"), boot_halted);
  EXPECT_EQ(console.text(), "\n\nDestination address too large\n\n -- System halted");
  EXPECT_EQ(fake_cpu().halt_count, 1u);
}

TEST(BootReport, FatalPrintfDropsOneTrailingLineFeed) {
  boot_console_capture console;
  EXPECT_THROW(fatal_printf("SNP: Hypervisor requested exception\n"), boot_halted);
  EXPECT_EQ(console.text(), "\n\nSNP: Hypervisor requested exception\n\n -- System halted");

  console.clear();
  EXPECT_THROW(fatal_printf("code %d at %#x", 5, 0x1f), boot_halted);
  EXPECT_EQ(console.text(), "\n\ncode 5 at 0x1f\n\n -- System halted");

  console.clear();
  // Of the two line feeds one is dropped; the other and the suffix's two make three.
  EXPECT_THROW(fatal_printf("two\n\n"), boot_halted);
  EXPECT_EQ(console.text(), "\n\ntwo\n\n\n -- System halted");
}

TEST(BootReport, FatalPrintfKeepsAt1023Characters) {
  boot_console_capture console;
  const std::string long_text(2000, 'q');
  // The formatted text has 2001 characters, so the cut at 1023 also removes its line feed and
  // there is none left to drop.
  EXPECT_THROW(fatal_printf("%s\n", long_text.c_str()), boot_halted);
  EXPECT_EQ(console.text(), "\n\n" + std::string(1023, 'q') + "\n\n -- System halted");
}

TEST(BootReport, Numbers) {
  struct number_case {
    u64 value;
    u32 base;
    int min_digits;
    std::string text;
  };
  // min_digits pads with zeros on the left but never shortens: 5 with 4 gives 0005, while the 64
  // binary digits of the largest value all appear with 1. A request for 200 digits is held to 79.
  const number_case cases[] = {
      {0x1234, 16, 16, "0000000000001234"},
      {0, 10, 1, "0"},
      {3, 10, 1, "3"},
      {255, 16, 1, "ff"},
      {35, 36, 1, "z"},
      {5, 10, 4, "0005"},
      {~0ull, 2, 1, std::string(64, '1')},
      {~0ull, 10, 1, "18446744073709551615"},
      {7, 10, 200, std::string(78, '0') + "7"},  // the digit buffer holds 79
  };
  for (const number_case &c : cases) {
    boot_console_capture console;
    console_write_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(console.text(), c.text) << c.value << " base " << c.base;
  }
  boot_console_capture console;
  console_write_hex(0xdead'beef'0000'0001);
  EXPECT_EQ(console.text(), "deadbeef00000001");
}

}  // namespace
}  // namespace orvex
