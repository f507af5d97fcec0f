/*
 * Checks the command line helpers row by row: skipping blanks, splitting off one parameter,
 * reading a size with a suffix and finding a word in a comma-separated list. Results that are
 * pointers are compared as offsets from the start of the text, which also pins how much input was
 * consumed. One test chains skip_spaces and next_arg over a whole line, as a caller would.
 */
#include "boot/lib/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LibArgs, SkipSpaces) {
  struct row {
    const char *text;
    size_t expected;
  };
  // Seven white space bytes, 0xA0 among them, are skipped before the x, while 0x1C and 0x85 stop
  // the scan at once.
  const row rows[] = {
      {"\t\n\v\f\r \xa0x", 7}, {"", 0}, {"x ", 0}, {"\x1c", 0}, {"\x85", 0}, {"  ", 2},
  };
  for (const row &r : rows)
    EXPECT_EQ(orvex::skip_spaces(r.text) - r.text, static_cast<ptrdiff_t>(r.expected)) << r.text;
}

TEST(LibArgs, NextArgSplitsOneParameter) {
  struct row {
    const char *text;
    const char *param;
    const char *val;  // null: no '='
    size_t rest;      // offset of the returned pointer
  };
  // rest lies behind the blanks that follow the parameter: "name=value" is 10 characters, so with
  // one blank the next parameter starts at 11.
  const row rows[] = {
      {"name=value rest", "name", "value", 11},
      {"name", "name", nullptr, 4},
      {"name= x", "name", "", 6},
      {"\"a b\" more", "a b", nullptr, 6},
      {"name=\"a b\" c", "name", "a b", 11},
      {"=x y", "=x", nullptr, 3},  // an '=' at the start is part of the name
      {"==x", "=", "x", 3},
      {"a=b=c", "a", "b=c", 5},
      {"a\xa0" "b", "a", nullptr, 2},  // 0xA0 is white space here
      {"a   \t b", "a", nullptr, 6},
      {"\"a=b c\" d", "a", "b c", 8},
      {"\"a b", "a b", nullptr, 4},  // unterminated quote runs to the end
      {"x=\"\"", "x", "", 4},
      {"x=\"abc", "x", "abc", 6},
      {"a\"b c\"d e", "a\"b c\"d", nullptr, 8},
      {" x", "", nullptr, 1},
  };
  for (const row &r : rows) {
    // next_arg takes a writable string and ends param and val inside it, so each row works on its
    // own copy.
    std::string text = r.text;
    char *param = nullptr;
    // A non-null start value, so that a null afterwards proves next_arg stored it.
    char *val = reinterpret_cast<char *>(1);
    const char *rest = orvex::next_arg(text.data(), &param, &val);
    EXPECT_STREQ(param, r.param) << r.text;
    if (r.val == nullptr) {
      EXPECT_EQ(val, nullptr) << r.text;
    } else {
      EXPECT_STREQ(val, r.val) << r.text;
    }
    EXPECT_EQ(rest - text.data(), static_cast<ptrdiff_t>(r.rest)) << r.text;
  }
}

TEST(LibArgs, NextArgWalksAWholeCommandLine) {
  std::string text = "console=ttyS0,115200 \"quoted word\"  nokaslr acpi_rsdp=\"0x1 2\"\t=odd";
  std::vector<std::pair<std::string, std::string>> seen;
  // Only leading blanks need skip_spaces, because next_arg returns a pointer already past the
  // blanks behind a parameter. The loop ends at the NUL.
  for (char *args = orvex::skip_spaces(text.data()); *args != 0;) {
    char *param, *val;
    args = orvex::next_arg(args, &param, &val);
    // A missing '=' yields a null val, which must not be passed to a std::string, so a marker
    // takes its place.
    seen.emplace_back(param, val ? val : "<none>");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"console", "ttyS0,115200"}, {"quoted word", "<none>"}, {"nokaslr", "<none>"},
      {"acpi_rsdp", "0x1 2"},      {"=odd", "<none>"},
  };
  EXPECT_EQ(seen, expected);
}

TEST(LibArgs, Memparse) {
  struct row {
    const char *text;
    unsigned long long value;
    size_t end;
  };
  // The suffix shifts the number: 3e is 3 << 60, and 16E is 2^64, which leaves 0. A leading 0
  // means octal, so 010K is 8 << 10. In "0x" only the 0 is consumed, and in "1KB" the B is left
  // over.
  const row rows[] = {
      {"2M", 2'097'152, 2},
      {"0x10k", 16'384, 5},
      {"abc", 0, 0},
      {"K", 0, 0},  // a suffix counts only after a number
      {"1G", 1ull << 30, 2},
      {"1t", 1ull << 40, 2},
      {"1p", 1ull << 50, 2},
      {"3e", 0x3000'0000'0000'0000, 2},
      {"16E", 0, 3},  // bits shifted out are lost
      {"4x", 4, 1},
      {"010K", 8 << 10, 4},
      {"1KB", 1024, 2},
      {"0xffK", 0xff << 10, 5},
      {"0x", 0, 1},
      {"77", 77, 2},
  };
  for (const row &r : rows) {
    char *end = nullptr;
    EXPECT_EQ(orvex::memparse(r.text, &end), r.value) << r.text;
    EXPECT_EQ(end - r.text, static_cast<ptrdiff_t>(r.end)) << r.text;
  }
  EXPECT_EQ(orvex::memparse("4k", nullptr), 4096u);
}

TEST(LibArgs, ParseOptionStr) {
  struct row {
    const char *list, *option;
    bool expected;
  };
  // Only whole elements between commas match, so "debugger" does not contain "debug". An empty
  // option needs an empty element, as in "a,,b".
  const row rows[] = {
      {"nochunk,debug", "debug", true},
      {"debugger", "debug", false},
      {"debug", "debug", true},
      {"", "debug", false},
      {"debugx,debug", "debug", true},
      {"debug,", "debug", true},
      {",debug", "debug", true},
      {"deb", "debug", false},
      {"a,,b", "", true},
      {"a,b", "", false},
      {"debug", "debugger", false},
      {"a,bc,d", "bc", true},
  };
  for (const row &r : rows)
    EXPECT_EQ(orvex::parse_option_str(r.list, r.option), r.expected) << r.list << " / " << r.option;
}

}  // namespace
