// Levelled printing to the firmware console: the filter, the prefix, the
// UTF-8 to UCS-2 conversion, chunking and truncation.
#include "drivers/firmware/efi/stub/printk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/fake_efi.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_efi_config;
using test::fake_efi_width;

// Prints through efi_printk and efi_write_text and checks what the fake console received. The same
// output is examined in three forms: console_text() as UTF-8 with plain line feeds,
// console_units() as the raw 16-bit units including carriage returns, and console_chunks() split
// by OutputString call. The log level is a global, so the fixture resets it before and after each
// test. Tests that print several times clear the console in between, since output accumulates
// there.
class EfiPrintk : public testing::TestWithParam<fake_efi_width> {
 protected:
  EfiPrintk() { efi_printk_reset(); }
  ~EfiPrintk() override { efi_printk_reset(); }

  // Text to the console as UTF-8 (through a buffer below 4 GiB).
  void write(const std::string &text) {
    static char buffer[4096];
    // Strictly less, which leaves room for the NUL copied on the next line.
    ASSERT_LT(text.size(), sizeof(buffer));
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    fw.run([&] { efi_write_text(buffer); });
  }

  fake_efi fw{fake_efi_config{.width = GetParam()}};
};

// Spells out units by number, for values awkward in a literal such as control characters and
// surrogate halves.
std::u16string units(std::initializer_list<char16_t> list) {
  return std::u16string(list);
}

// The level macros put two bytes in front of the text: \001 and a level character. EFI_CONT and
// unmarked text are printed even at the quiet level, and neither gets the "EFI stub: " prefix.
TEST_P(EfiPrintk, LevelsAgainstTheLogLevel) {
  struct {
    s32 log_level;
    const char *format;
    bool printed;
  } cases[] = {
      {efi_log_level_default, EFI_ERR "ERROR: e\n", true},
      {efi_log_level_default, EFI_WARN "WARNING: w\n", true},
      {efi_log_level_default, EFI_INFO "i\n", true},
      {efi_log_level_default, EFI_DEBUG "DEBUG: d\n", false},
      {efi_log_level_quiet, EFI_ERR "ERROR: e\n", true},
      {efi_log_level_quiet, EFI_WARN "WARNING: w\n", false},
      {efi_log_level_quiet, EFI_INFO "i\n", false},
      {efi_log_level_debug, EFI_DEBUG "DEBUG: d\n", true},
      {efi_log_level_quiet, EFI_CONT "cont\n", true},
      {efi_log_level_quiet, "plain\n", true},
  };
  for (const auto &c : cases) {
    efi_log_level = c.log_level;
    fw.clear_console();
    // -2 is neither the 0 of a filtered message nor the -1 of a truncated one, so a call that
    // never ran is noticed.
    int result = -2;
    fw.run([&] { result = efi_printk(c.format); });
    const std::string text = c.format + 2;
    if (!c.printed) {
      EXPECT_EQ(result, 0) << c.format + 2;
      EXPECT_EQ(fw.calls("OutputString"), 0);
    }
    // Clears the OutputString count, or a printed case would spoil the zero expected by a later
    // filtered one.
    fw.clear_log();
    if (!c.printed)
      continue;
    const bool marked = c.format[0] == '\001';
    // 'c' marks a continuation: the marker is stripped but no prefix is added.
    const bool levelled = marked && c.format[1] != 'c';
    EXPECT_EQ(fw.console_text(), (levelled ? "EFI stub: " : "") + (marked ? text : c.format));
    EXPECT_EQ(result, static_cast<int>((marked ? text : std::string(c.format)).size()));
  }
}

TEST_P(EfiPrintk, PrefixAndLineEndsReachTheConsoleAsUnits) {
  static const char format[] = EFI_ERR "ERROR: %s %d\n";
  static const char word[] = "bad";
  int result = 0;
  fw.run([&] { result = efi_printk(format, word, 42); });
  EXPECT_EQ(result, 14);  // "ERROR: bad 42\n" without the prefix
  // The line feed goes out as two units but counts as one byte in the result above.
  EXPECT_EQ(fw.console_units(), u"EFI stub: ERROR: bad 42\r\n");
}

TEST_P(EfiPrintk, OnlyDigitsZeroToSevenAreLevels) {
  // An octal escape takes at most three digits, so this is byte 1, then '9', then 'x'. As '9' is
  // no level, nothing is stripped or filtered and all 3 bytes are printed.
  static const char format[] = "\0019x";
  int result = 0;
  efi_log_level = efi_log_level_quiet;
  fw.run([&] { result = efi_printk(format); });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(fw.console_units(), units({1, u'9', u'x'}));
}

TEST_P(EfiPrintk, LongMessagesAreCutAt255Bytes) {
  static char format[512];
  for (size_t length : {255u, 256u, 300u}) {
    fw.clear_console();
    std::string text(length, 'a');
    // The text becomes part of the format itself. The two marker bytes and the prefix do not count
    // towards the 255.
    std::snprintf(format, sizeof(format), EFI_ERR "%s", text.c_str());
    int result = 0;
    fw.run([&] { result = efi_printk(format); });
    if (length == 255) {
      EXPECT_EQ(result, 255);
      EXPECT_EQ(fw.console_text(), "EFI stub: " + text);
    } else {
      EXPECT_EQ(result, -1) << length;
      EXPECT_EQ(fw.console_text(), "EFI stub: " + std::string(255, 'a') + "[Message truncated]\n");
    }
  }
}

// A valid sequence gives one unit, or a surrogate pair above U+FFFF: U+1F600 less 0x10000 is
// 0xf600, whose upper bits give 0xd83d and low ten bits 0xde00. In an invalid sequence each bad
// byte becomes a unit of its own value and decoding resumes at the next byte, so "\xc3\x28" still
// yields '('.
TEST_P(EfiPrintk, Utf8Decoding) {
  struct {
    const char *utf8;
    std::u16string ucs2;
  } cases[] = {
      {"\xc3\xa9", units({0xe9})},
      {"\xe2\x82\xac", units({0x20ac})},
      {"\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
      {"\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
      {"\xc0\x80", units({0xc0, 0x80})},                      // overlong
      {"\xe0\x80\x80", units({0xe0, 0x80, 0x80})},            // overlong, three bytes
      {"\xed\xa0\x80", units({0xed, 0xa0, 0x80})},            // encoded surrogate
      {"\xf4\x90\x80\x80", units({0xf4, 0x90, 0x80, 0x80})},  // past U+10FFFF
      {"a\xc3", units({u'a', 0xc3})},                         // cut by the NUL
      {"\xe2\x82", units({0xe2, 0x82})},
      {"\x80z", units({0x80, u'z'})},  // stray continuation
      {"\xf8\x88\x80\x80\x80", units({0xf8, 0x88, 0x80, 0x80, 0x80})},
      {"\xc3\x28", units({0xc3, u'('})},
  };
  for (const auto &c : cases) {
    fw.clear_console();
    write(c.utf8);
    EXPECT_EQ(fw.console_units(), c.ucs2) << testing::PrintToString(std::string(c.utf8));
  }
}

TEST_P(EfiPrintk, ChunksOf126UnitsNeverSplitACharacter) {
  write(std::string(400, 'x'));
  // 400 units are three full chunks of 126 and a rest of 22.
  ASSERT_EQ(fw.console_chunks().size(), 4u);
  EXPECT_EQ(fw.console_chunks()[0].size(), 126u);
  EXPECT_EQ(fw.console_chunks()[3].size(), 22u);

  // A pair or a CR LF that crosses unit 126 stays in one chunk.
  for (const char *tail : {"\xf0\x9f\x98\x80", "\n"}) {
    fw.clear_console();
    write(std::string(125, 'x') + tail + "y");
    ASSERT_EQ(fw.console_chunks().size(), 2u) << tail;
    // 125 units leave room for one more, but both units of the pair or line end go along, giving
    // 127.
    EXPECT_EQ(fw.console_chunks()[0].size(), 127u);
    EXPECT_EQ(fw.console_chunks()[1], u"y");
  }
  fw.clear_console();
  // 130 bytes but 124 + 2 = 126 units: the limit counts units, so this still fits one chunk.
  write(std::string(124, 'x') + "\xe2\x82\xac" + "\xe2\x82\xac");
  ASSERT_EQ(fw.console_chunks().size(), 1u);
  EXPECT_EQ(fw.console_chunks()[0].size(), 126u);
}

TEST_P(EfiPrintk, EmptyTextMakesNoCall) {
  write("");
  EXPECT_EQ(fw.calls("OutputString"), 0);
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiPrintk,
                         testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         [](const auto &info) {
                           // The returned name ends the test's full name, as in
                           // Widths/EfiPrintk.Utf8Decoding/ia32, and can be used in a test filter.
                           return info.param == fake_efi_width::x64 ? "x64" : "ia32";
                         });

}  // namespace
}  // namespace orvex
