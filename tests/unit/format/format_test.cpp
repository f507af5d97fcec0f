// Conversions, flags and qualifiers of the boot formatter, row by row, plus
// the decimal building blocks and the width/precision reader.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "boot/lib/vsnprintf.h"

namespace {

using namespace std::string_view_literals;
using orvex::u16;
using orvex::u32;
using orvex::u64;

// Holds the longest expected row with room to spare. A row whose output reaches 128 characters
// would be compared only by its first 127, because the last byte goes to the terminator.
constexpr size_t out_size = 128;

// Every argument goes in as a full machine word, as the formatter reads them.
struct row {
  const char *fmt;
  // At most four words are passed on and further ones are dropped. Signed values are written as
  // u64(-42), so the sign fills the whole word.
  std::vector<u64> args;
  // A view keeps its own length, so a row can expect an embedded NUL: "a\0b"sv is three
  // characters, while a plain literal would end after the "a".
  std::string_view want;
  int want_count;  // -1: the length of want
};

// Passes all four words whatever the format needs. Surplus variadic arguments are ignored and
// missing ones are zero, so one call shape serves every row.
std::string run(const row &r, int *count) {
  char buf[out_size];
  // With a non-zero fill, a terminator the formatter forgot shows up as 0x5a instead of passing by
  // luck on a zero stack byte.
  std::memset(buf, 0x5a, sizeof buf);
  u64 a[4] = {};
  for (size_t i = 0; i < r.args.size() && i < 4; ++i)
    a[i] = r.args[i];
  *count = orvex::boot_snprintf(buf, sizeof buf, r.fmt, a[0], a[1], a[2], a[3]);
  // The count is the length of the full output, even when that does not fit. A count of 200 would
  // put the terminator at index 127, a count of 5 at index 5.
  size_t stored = *count < static_cast<int>(out_size) ? static_cast<size_t>(*count) : out_size - 1;
  EXPECT_EQ(buf[stored], 0) << r.fmt;
  // Built from an explicit length, so NUL bytes written by %c survive into the comparison.
  return std::string(buf, stored);
}

// Uses only non-fatal checks, so one bad row does not hide the ones after it. The format string in
// the message identifies the row.
void check_rows(const std::vector<row> &rows) {
  for (const row &r : rows) {
    int count = 0;
    std::string got = run(r, &count);
    EXPECT_EQ(got, std::string(r.want)) << "format \"" << r.fmt << "\"";
    int want_count = r.want_count < 0 ? static_cast<int>(r.want.size()) : r.want_count;
    EXPECT_EQ(count, want_count) << "format \"" << r.fmt << "\"";
  }
}

// Turns an address into an argument word. It does not keep the text alive, so the array must
// outlast the check_rows call.
u64 ptr(const void *p) { return reinterpret_cast<u64>(p); }

TEST(FormatDecimalPieces, PutDec4WritesExactlyFourDigitsBeforeEnd) {
  struct {
    u32 value;
    const char *want;
  } cases[] = {{0, "0000"}, {7, "0007"}, {1234, "1234"}, {9999, "9999"}, {1000, "1000"}};
  for (auto &c : cases) {
    char buf[6] = {'x', '?', '?', '?', '?', 'y'};
    // The function takes the end of the field and fills backwards: buf + 5 puts the digits in
    // buf[1] to buf[4], and the 'x' and 'y' on either side catch a write that strays.
    orvex::put_dec4(buf + 5, c.value);
    EXPECT_EQ(std::string(buf + 1, 4), c.want);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[5], 'y');
  }
}

// Splits off the low four digits: 12345678 gives quotient 1234 and writes "5678". The last case is
// the largest u32, 4294967295, which gives 429496 and "7295".
TEST(FormatDecimalPieces, PutDec4DivideReturnsQuotientAndWritesRemainder) {
  struct {
    u32 value;
    u32 quotient;
    const char *digits;
  } cases[] = {{0, 0, "0000"},
               {9999, 0, "9999"},
               {10000, 1, "0000"},
               {12345678, 1234, "5678"},
               {0xffff'ffff, 429496, "7295"}};
  for (auto &c : cases) {
    char buf[4];
    EXPECT_EQ(orvex::put_dec4_divide(buf + 4, c.value), c.quotient) << c.value;
    EXPECT_EQ(std::string(buf, 4), c.digits) << c.value;
  }
}

// Calls fmt_parse_int on fmt with the given int arguments; returns the value
// and the number of format bytes consumed, and what is left of the arguments.
struct parse_result {
  int value;
  long consumed;
  int next_arg;
};

// Callers must pass one int more than the format uses, because the va_arg after the call reads it
// unconditionally. The list goes in by address, so an int taken for '*' advances this function's
// own list, and next_arg shows how many were taken.
parse_result parse(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *cursor = fmt;
  int value = orvex::fmt_parse_int(&cursor, &ap);
  int next = va_arg(ap, int);
  va_end(ap);
  return {value, cursor - fmt, next};
}

TEST(FormatParseInt, DigitsStarAndNothing) {
  parse_result r = parse("123x", 99);
  EXPECT_EQ(r.value, 123);
  EXPECT_EQ(r.consumed, 3);
  EXPECT_EQ(r.next_arg, 99);

  // The star takes its value from the arguments and consumes one character. The '5' stays in the
  // format, and the negative value comes back unchanged for the caller to interpret.
  r = parse("*5", -7, 99);
  EXPECT_EQ(r.value, -7);
  EXPECT_EQ(r.consumed, 1);
  EXPECT_EQ(r.next_arg, 99);

  // With neither digit nor star, the result is 0 and both the cursor and the argument list stay
  // where they were.
  r = parse("x12", 99);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(r.next_arg, 99);
}

TEST(FormatParseInt, DigitRunSaturatesInsteadOfWrapping) {
  // 2^32 + 1 would wrap to 1 in 32 bits, 2^31 would turn negative.
  EXPECT_EQ(parse("4294967297d", 0).value, 0x7fff'ffff);
  // One past the largest int saturates, while the next line's 2147483647 is that largest int and
  // must come through as itself.
  EXPECT_EQ(parse("2147483648d", 0).value, 0x7fff'ffff);
  EXPECT_EQ(parse("2147483647d", 0).value, 0x7fff'ffff);
  // All 23 digits are consumed even though the value stopped growing long before. Otherwise the
  // leftover digits would be taken for the conversion letter.
  EXPECT_EQ(parse("99999999999999999999999d", 0).consumed, 23);
}

// A negative star width means left-justify in its absolute value, so -5 with 42 gives "42   " even
// under the 0 flag. An explicit precision turns zero padding off ("%05.2d" gives "   07"), but a
// negative star precision counts as none, so "%05.*d" with -1 still gives "00003".
TEST(FormatIntegers, SignsWidthsAndPadding) {
  check_rows({
      {"%5d", {u64(-42)}, "  -42", -1},
      {"%-5d", {u64(-42)}, "-42  ", -1},
      {"%05d", {u64(-42)}, "-0042", -1},
      {"%+d", {7}, "+7", -1},
      {"% d", {7}, " 7", -1},
      {"%+ d", {7}, "+7", -1},
      {"%+u", {7}, "7", -1},
      {"% x", {7}, "7", -1},
      {"%-05d", {7}, "7    ", -1},
      {"%05.2d", {7}, "   07", -1},
      {"%+05d", {7}, "+0007", -1},
      {"%*d", {u64(-5), 42}, "42   ", -1},
      {"%-*d", {u64(-5), 42}, "42   ", -1},
      {"%0*d", {u64(-5), 42}, "42   ", -1},
      {"%.*d", {u64(-1), 0}, "0", -1},
      {"%0.*d", {u64(-1), 3}, "3", -1},
      {"%05.*d", {u64(-1), 3}, "00003", -1},
      {"%1d", {12345}, "12345", -1},
      {"%d", {0x8000'0000}, "-2147483648", -1},
      {"%ld", {0x8000'0000'0000'0000}, "-9223372036854775808", -1},
      {"%lli", {u64(-1)}, "-1", -1},
      {"%i", {0x1'0000'0005}, "5", -1},
  });
}

// Zero with precision 0 has no digits at all, yet width and sign still apply: "%3.0d" gives three
// spaces and "%+.0d" a lone plus.
TEST(FormatIntegers, PrecisionAndZero) {
  check_rows({
      {"%.0u", {0}, "", -1},
      {"%.u", {0}, "", -1},
      {"%3.0d", {0}, "   ", -1},
      {"%+.0d", {0}, "+", -1},
      {"%u", {0}, "0", -1},
      {"%.3u", {5}, "005", -1},
      {"%.0u", {5}, "5", -1},
      {"%8.3x", {0xab}, "     0ab", -1},
  });
}

// The qualifier chooses how many low bits count and whether the top one is a sign. 0x18000 keeps
// 0x8000 under h, which is -32768 for %hd and 32768 for %hu. The octal row is the longest digit
// run a 64-bit word can need, 22 digits.
TEST(FormatIntegers, QualifiersNarrowTheWord) {
  check_rows({
      {"%llu", {0xffff'ffff'ffff'ffff}, "18446744073709551615", -1},
      {"%lu", {0xffff'ffff'ffff'ffff}, "18446744073709551615", -1},
      {"%u", {0xffff'ffff'ffff'ffff}, "4294967295", -1},
      {"%hhu", {0x1ff}, "255", -1},
      {"%hhd", {0x80}, "-128", -1},
      {"%hd", {0x18000}, "-32768", -1},
      {"%hu", {0x18000}, "32768", -1},
      {"%hhx", {u64(-1)}, "ff", -1},
      {"%x", {0x1'0000'0001}, "1", -1},
      {"%lx", {0xdead'beef'cafe'f00d}, "deadbeefcafef00d", -1},
      {"%llX", {0xdead'beef'cafe'f00d}, "DEADBEEFCAFEF00D", -1},
      {"%lo", {0xffff'ffff'ffff'ffff}, "1777777777777777777777", -1},
      {"%llu", {10'000'000'000'000'000'000u}, "10000000000000000000", -1},
  });
}

// Unlike standard printf, zero keeps its 0x prefix, and the prefix goes away only when there are
// no digits. It counts towards the width, so "%#08x" of 0x1f has six digits. For octal, a leading
// zero is added only if the digits lack one: "%#.3o" of 8 is already "010".
TEST(FormatIntegers, AlternateForm) {
  check_rows({
      {"%#x", {0}, "0x0", -1},
      {"%#X", {0}, "0X0", -1},
      {"%#.3x", {0}, "0x000", -1},
      {"%#.0x", {0}, "", -1},
      {"%#.0x", {1}, "0x1", -1},
      {"%#08x", {0x1f}, "0x00001f", -1},
      {"%#8X", {0x1f}, "    0X1F", -1},
      {"%-#8x", {0x1f}, "0x1f    ", -1},
      {"%#1x", {0x1f}, "0x1f", -1},
      {"%#o", {8}, "010", -1},
      {"%#o", {0}, "0", -1},
      {"%#.0o", {0}, "0", -1},
      {"%#.3o", {8}, "010", -1},
      {"%#05o", {8}, "00010", -1},
      {"%#d", {5}, "5", -1},
      {"%#u", {5}, "5", -1},
      {"%#5i", {5}, "    5", -1},
  });
}

// Sixteen digits act as a default precision that "%.4p" overrides. Unlike a precision written in
// the format, it leaves the 0 flag working, so "%020p" fills to twenty digits. Size qualifiers do
// not narrow the address.
TEST(FormatIntegers, PointerIsSixteenLowerCaseDigits) {
  check_rows({
      {"%p", {0x1234}, "0000000000001234", -1},
      {"%#p", {0x1234}, "0x0000000000001234", -1},
      {"%p", {0xffff'ffff'8100'abcd}, "ffffffff8100abcd", -1},
      {"%hhp", {0xffff'ffff'8100'abcd}, "ffffffff8100abcd", -1},
      {"%20p", {0x1234}, "    0000000000001234", -1},
      {"%-20p|", {0x1234}, "0000000000001234    |", -1},
      {"%020p", {0x1234}, "00000000000000001234", -1},
      {"%.4p", {0x1234}, "1234", -1},
      {"%.0p", {0}, "", -1},
      {"%+p", {0x1}, "0000000000000001", -1},
  });
}

// The low byte alone is printed, so 0x141 gives 'A', also under ll. A zero byte is stored and
// counted like any other, which makes "a%cb" three characters long.
TEST(FormatCharacters, OnlyLeftJustifySurvives) {
  check_rows({
      {"%c", {'x'}, "x", -1},
      {"%c", {0x141}, "A", -1},
      {"a%cb", {0}, "a\0b"sv, -1},
      {"%3c", {'x'}, "  x", -1},
      {"%-3c|", {'x'}, "x  |", -1},
      {"%03c", {'x'}, "  x", -1},
      {"%+ #c", {'x'}, "x", -1},
      {"%.0c", {'x'}, "x", -1},
      {"%hhc", {'x'}, "x", -1},
      {"%llc", {0x141}, "A", -1},
      {"%*c", {u64(-3), 'x'}, "x  ", -1},
  });
}

// Width counts UTF-8 bytes, not characters: U+00E9 takes two, so "%4lc" adds two spaces. A
// surrogate on its own becomes U+FFFD, and zero yields no output, unlike plain %c.
TEST(FormatCharacters, WideCharacterBecomesUtf8) {
  check_rows({
      {"%lc", {'a'}, "a", -1},
      {"%lc", {0xe9}, "\xc3\xa9", -1},
      {"%lc", {0x20ac}, "\xe2\x82\xac", -1},
      {"%lc", {0x1'0000'00e9}, "\xc3\xa9", -1},
      {"%lc", {0xd800}, "\xef\xbf\xbd", -1},
      {"%lc", {0xdc00}, "\xef\xbf\xbd", -1},
      {"[%lc]", {0}, "[]", -1},
      {"%4lc", {0xe9}, "  \xc3\xa9", -1},
      {"%-4lc|", {0xe9}, "\xc3\xa9  |", -1},
      {"%04lc", {'a'}, "   a", -1},
      {"%.1lc", {0xe9}, "\xc3\xa9", -1},
  });
}

TEST(FormatStrings, ByteStrings) {
  static const char ab[] = "ab";
  static const char hello[] = "hello";
  check_rows({
      {"%s", {ptr(hello)}, "hello", -1},
      {"%5s", {ptr(ab)}, "   ab", -1},
      {"%-5s|", {ptr(ab)}, "ab   |", -1},
      {"%05s", {ptr(ab)}, "   ab", -1},
      {"%+ #s", {ptr(ab)}, "ab", -1},
      {"%.3s", {ptr(hello)}, "hel", -1},
      {"%.0s", {ptr(hello)}, "", -1},
      {"%.s", {ptr(hello)}, "", -1},
      {"%.*s", {2, ptr(hello)}, "he", -1},
      {"%.*s", {u64(-1), ptr(hello)}, "hello", -1},
      {"%*.*s", {6, 2, ptr(hello)}, "    he", -1},
      {"%lls", {ptr(hello)}, "hello", -1},
      {"%hs", {ptr(hello)}, "hello", -1},
  });
}

// The substitute text is six bytes and is shown whole or not at all: precision 5 leaves it empty,
// precision 6 prints it. Width still pads the empty result.
TEST(FormatStrings, NullPointerRules) {
  check_rows({
      {"%s", {0}, "(null)", -1},
      {"%.3s", {0}, "", -1},
      {"%.5s", {0}, "", -1},
      {"%.6s", {0}, "(null)", -1},
      {"%.9s", {0}, "(null)", -1},
      {"%8s", {0}, "  (null)", -1},
      {"%4.3s", {0}, "    ", -1},
      {"%ls", {0}, "(null)", -1},
      {"%.5ls", {0}, "", -1},
      {"%-8ls|", {0}, "(null)  |", -1},
  });
}

// Precision limits the output bytes and never splits a character. U+00E9 needs two bytes and
// U+20AC three, so "%.4ls" keeps just the first and "%.5ls" both. The ll row reads the same memory
// as bytes and stops at the zero upper half of 'h'.
TEST(FormatStrings, Utf16StringsBecomeUtf8) {
  static const u16 e_euro[] = {0xe9, 0x20ac, 0};
  // A surrogate pair for U+1F600, four bytes in UTF-8.
  static const u16 pair[] = {0xd83d, 0xde00, 0};
  static const u16 lone_low[] = {0xdc00, 0};
  static const u16 high_then_end[] = {0xd800, 0};
  static const u16 high_then_a[] = {0xd800, 'a', 0};
  // The first unit is unpaired and becomes U+FFFD, but the second must still be free to pair with
  // the third.
  static const u16 high_high_low[] = {0xd800, 0xd83d, 0xde00, 0};
  static const u16 ascii[] = {'h', 'i', 0};
  static const u16 euro[] = {0x20ac, 0};
  // Either side of a length boundary: 0x7ff is the last two-byte code point, 0x800 the first
  // three-byte one.
  static const u16 two_byte_max[] = {0x7ff, 0x800, 0};
  static const u16 text_after_nul[] = {'a', 0, 'b', 0};
  check_rows({
      {"%ls", {ptr(e_euro)}, "\xc3\xa9\xe2\x82\xac", -1},
      {"%.4ls", {ptr(e_euro)}, "\xc3\xa9", -1},
      {"%.5ls", {ptr(e_euro)}, "\xc3\xa9\xe2\x82\xac", -1},
      {"%.1ls", {ptr(e_euro)}, "", -1},
      {"%ls", {ptr(pair)}, "\xf0\x9f\x98\x80", -1},
      {"%.3ls", {ptr(pair)}, "", -1},
      {"%.4ls", {ptr(pair)}, "\xf0\x9f\x98\x80", -1},
      {"%ls", {ptr(lone_low)}, "\xef\xbf\xbd", -1},
      {"%ls", {ptr(high_then_end)}, "\xef\xbf\xbd", -1},
      {"%ls", {ptr(high_then_a)}, "\xef\xbf\xbd" "a", -1},
      // Exactly three bytes left stops at a high surrogate, even an unpaired one.
      {"%.3ls", {ptr(high_then_a)}, "", -1},
      {"%.4ls", {ptr(high_then_a)}, "\xef\xbf\xbd" "a", -1},
      {"%ls", {ptr(high_high_low)}, "\xef\xbf\xbd\xf0\x9f\x98\x80", -1},
      {"%.3ls", {ptr(euro)}, "\xe2\x82\xac", -1},
      {"%ls", {ptr(two_byte_max)}, "\xdf\xbf\xe0\xa0\x80", -1},
      {"%ls", {ptr(text_after_nul)}, "a", -1},
      {"%5ls|", {ptr(e_euro)}, "\xc3\xa9\xe2\x82\xac|", -1},
      {"%7ls|", {ptr(e_euro)}, "  \xc3\xa9\xe2\x82\xac|", -1},
      {"%-7ls|", {ptr(e_euro)}, "\xc3\xa9\xe2\x82\xac  |", -1},
      {"%6.4ls|", {ptr(e_euro)}, "    \xc3\xa9|", -1},
      {"%.*ls", {2, ptr(ascii)}, "hi", -1},
      {"%lls", {ptr(ascii)}, "h", -1},
  });
}

// A load option's data can follow a device path of odd length, so UTF-16 text
// may start at an odd address; under UBSan a misaligned read fails here.
TEST(FormatStrings, Utf16TextAtAnOddAddress) {
  // The alignment makes bytes + 1 certain to be odd, and the leading 0xff only shifts the text.
  // The units are little-endian: e9 00, ac 20, the pair 3d d8 00 de, then a zero unit.
  alignas(2) static const unsigned char bytes[] = {0xff, 0xe9, 0x00, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde, 0x00, 0x00};
  check_rows({
      {"%ls", {ptr(bytes + 1)}, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", -1},
      {"%.5ls", {ptr(bytes + 1)}, "\xc3\xa9\xe2\x82\xac", -1},
  });
}

// Output stops where the bad conversion starts, and the count covers just what came before:
// "ab%d%k%d" gives "ab1" and the last %d is not reached. "%%" is a literal only when the two signs
// are adjacent.
TEST(FormatControl, UnsupportedConversionsEndTheOutput) {
  check_rows({
      {"ab%qd", {1}, "ab", -1},
      {"ab%f", {1}, "ab", -1},
      {"ab%n", {1}, "ab", -1},
      {"ab%zu", {1}, "ab", -1},
      {"ab%jd", {1}, "ab", -1},
      {"ab%td", {1}, "ab", -1},
      {"ab%Ld", {1}, "ab", -1},
      {"ab%hld", {1}, "ab", -1},
      {"ab%lhd", {1}, "ab", -1},
      {"ab%llld", {1}, "ab", -1},
      {"ab%-%cd", {'x'}, "ab", -1},
      {"ab%5%cd", {'x'}, "ab", -1},
      {"ab%d%k%d", {1, 2}, "ab1", -1},
      {"abc%", {}, "abc", -1},
      {"abc%5", {}, "abc", -1},
      {"abc%-0#.", {}, "abc", -1},
      {"abc%ll", {}, "abc", -1},
      {"abc%.*", {3}, "abc", -1},
  });
}

TEST(FormatControl, LiteralsAndPercent) {
  check_rows({
      {"", {}, "", -1},
      {"plain text", {}, "plain text", -1},
      {"100%%", {}, "100%", -1},
      {"%%d", {}, "%d", -1},
      {"%d%%%d", {1, 2}, "1%2", -1},
      {"\xc3\xa9%d", {3}, "\xc3\xa9" "3", -1},
  });
}

// Width, then precision, then value: 6, 3, 7 prints "   007", and the string must come from the
// fourth word.
TEST(FormatControl, ArgumentsAreConsumedInOrder) {
  static const char s[] = "str";
  check_rows({
      {"%*.*d|%s", {6, 3, 7, ptr(s)}, "   007|str", -1},
      {"%c%c%c%c", {'a', 'b', 'c', 'd'}, "abcd", -1},
      {"%ld %hhd %p", {u64(-2), 0x1ff, 0xab}, "-2 -1 00000000000000ab", -1},
  });
}

TEST(FormatSizes, SizeOneAndZero) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(orvex::boot_snprintf(buf, 1, "hello %d", 42), 8);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'x');

  std::memset(buf, 'x', sizeof buf);
  // Size 0 stores nothing, not even a terminator, so a null buffer is allowed, yet the full length
  // is still returned.
  EXPECT_EQ(orvex::boot_snprintf(buf, 0, "hello %d", 42), 8);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  EXPECT_EQ(orvex::boot_snprintf(nullptr, 0, "%s", "abc"), 3);

  // A size too large to be real: only the output's own bytes are touched.
  std::memset(buf, 'x', sizeof buf);
  // Adding this size to buf wraps round the address space, so an end pointer computed that way
  // would lie below the start.
  EXPECT_EQ(orvex::boot_snprintf(buf, SIZE_MAX, "ab"), 2);
  EXPECT_EQ(std::string(buf, 4), std::string("ab\0x", 4));
}

// Owns the list from va_start to va_end. After the call the list's position is unspecified, so it
// is ended without reading further.
int via_va_list(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = orvex::boot_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

TEST(FormatSizes, VsnprintfTakesTheCallersList) {
  char buf[16];
  EXPECT_EQ(via_va_list(buf, sizeof buf, "%d-%s", 4, "five"), 6);
  EXPECT_STREQ(buf, "4-five");
}

}  // namespace
