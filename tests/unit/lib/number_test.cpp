/*
 * Checks the number parsers twice over: against tables of chosen edge cases, and against the
 * host's strtoull on random texts. parse_u64_prefix reads as many digits as it can, reports where
 * it stopped and wraps on overflow. kstrtoull takes the whole text or fails with an error code,
 * and _kstrtoul must behave the same. The random tests share one generator and run once for each
 * base in the list at the end.
 */
#include "boot/lib/number.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "orvex/errno.h"

namespace {

using orvex::u64;
// Put into the output before a call, so that a failing conversion that stores something is
// noticed.
constexpr u64 untouched = 0x5a5a'5a5a'5a5a'5a5a;
constexpr u64 u64_max = ~u64{0};

TEST(LibNumberPrefix, Table) {
  struct row {
    const char *text;
    unsigned base;
    u64 value;
    size_t end;
  };
  // end is the number of characters consumed, and 0 means no digit was found. In base 36, "12z"
  // gives 1 * 36 + 2 = 38 and stops at the z.
  const row rows[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0x", 0, 0, 1},   // "0x" without a hex digit is the octal 0
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"078", 0, 7, 2},  // 8 is no octal digit
      {"12", 0, 12, 2},
      {"0xg", 16, 0, 2},  // base 16 skips the prefix whatever follows
      {"0X1F", 16, 31, 4},
      {"1f", 16, 31, 2},
      {"12z", 36, 38, 2},  // letters after f are never digits
      {"99", 8, 0, 0},
      {" 5", 10, 0, 0},  // no blanks skipped
      {"+5", 10, 0, 0},  // no sign
      {"", 10, 0, 0},
      {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
      {"0x12", 10, 0, 1},
  };
  for (const row &r : rows) {
    char *end = nullptr;
    EXPECT_EQ(orvex::parse_u64_prefix(r.text, &end, r.base), r.value) << r.text << " base " << r.base;
    EXPECT_EQ(end - r.text, static_cast<ptrdiff_t>(r.end)) << r.text << " base " << r.base;
  }
  EXPECT_EQ(orvex::parse_u64_prefix("42", nullptr, 10), 42u);
}

TEST(LibNumberKstrtoull, Table) {
  struct row {
    const char *text;
    unsigned base;
    int result;
    u64 value;
  };
  // One leading plus and one trailing newline are accepted, and other extra characters are errors.
  // In base 36, 3 * 36^12 still fits into 64 bits, while 5 * 36^12 does not.
  const row rows[] = {
      {"+0x10\n", 0, 0, 16},
      {"10\n\n", 10, -orvex::err::inval, 0},
      {"", 10, -orvex::err::inval, 0},
      {"+", 10, -orvex::err::inval, 0},
      {"++1", 10, -orvex::err::inval, 0},
      {"\n", 10, -orvex::err::inval, 0},
      {"0x", 16, -orvex::err::inval, 0},
      {"0x", 0, -orvex::err::inval, 0},  // the octal 0, then a trailing x
      {"0", 0, 0, 0},
      {"077", 0, 0, 63},
      {"0x1F", 16, 0, 31},
      {"1 ", 10, -orvex::err::inval, 0},
      {"-1", 10, -orvex::err::inval, 0},
      {"12z", 36, -orvex::err::inval, 0},
      {"18446744073709551615", 10, 0, u64_max},
      {"18446744073709551616", 10, -orvex::err::range, 0},
      {"99999999999999999999x", 10, -orvex::err::range, 0},  // overflow is reported before trailing bytes
      {"ffffffffffffffff", 16, 0, u64_max},
      {"10000000000000000", 16, -orvex::err::range, 0},
      {"1777777777777777777777", 8, 0, u64_max},
      {"2000000000000000000000", 8, -orvex::err::range, 0},
      {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, u64_max},
      {"10000000000000000000000000000000000000000000000000000000000000000", 2, -orvex::err::range, 0},
      // Bases above 16 overflow from values below 2^60 too.
      {"3000000000000", 36, 0, 14'215'144'014'964'850'688ull},
      {"5000000000000", 36, -orvex::err::range, 0},
      {"1000000", 1000, 0, 1000000000000000000ull},
      {"10000000", 1000, -orvex::err::range, 0},
  };
  for (const row &r : rows) {
    u64 value = untouched;
    EXPECT_EQ(orvex::kstrtoull(r.text, r.base, &value), r.result) << r.text << " base " << r.base;
    // On failure the output must keep its earlier contents, whichever error is returned.
    EXPECT_EQ(value, r.result == 0 ? r.value : untouched) << r.text << " base " << r.base;
  }
}

TEST(LibNumberKstrtoull, KstrtoulIsTheSameConversion) {
  unsigned long value = 7;
  EXPECT_EQ(orvex::_kstrtoul("0x7fffffffffffffff", 0, &value), 0);
  EXPECT_EQ(value, 0x7fff'ffff'ffff'ffffu);
  EXPECT_EQ(orvex::_kstrtoul("12x", 0, &value), -orvex::err::inval);
  // Still the value of the first call, as the failed conversion stored nothing.
  EXPECT_EQ(value, 0x7fff'ffff'ffff'ffffu);
  EXPECT_EQ(orvex::_kstrtoul("18446744073709551616", 0, &value), -orvex::err::range);
}

// Random texts over digits, prefixes and a stray letter, in the bases where
// the host's strtoull has the same digit set.
class LibNumberDifferential : public ::testing::TestWithParam<unsigned> {
 protected:
  static std::string random_number(std::mt19937 &rng, bool allow_plus) {
    // No 'b': newer host libraries read "0b" as a binary prefix.
    static const char alphabet[] = "0000111789acdefFxXz";
    // Repeated zeros and ones make leading zeros and 0x prefixes frequent. There is no minus sign,
    // which strtoull would accept and kstrtoull refuses.
    std::string s;
    if (allow_plus && rng() % 4 == 0)
      s += '+';
    // Up to 23 characters, enough to overflow in bases 10 and 16, where 20 and 17 digits can
    // exceed 64 bits. Length 0 gives the empty text.
    const size_t len = rng() % 24;
    for (size_t i = 0; i < len; ++i)
      s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
  }
};

TEST_P(LibNumberDifferential, KstrtoullAgreesWithStrtoull) {
  const unsigned base = GetParam();
  // The seed depends only on the base, so a failing text turns up again in the next run.
  std::mt19937 rng(base + 1);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    const std::string s = random_number(rng, true);
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil the comparison.
    errno = 0;
    char *end;
    const unsigned long long expected = std::strtoull(s.c_str(), &end, static_cast<int>(base));
    const bool no_digits = end == s.c_str();
    int expected_result = 0;
    // Range comes first, because kstrtoull also reports overflow ahead of trailing characters.
    if (errno == ERANGE)
      expected_result = -orvex::err::range;
    else if (no_digits || *end != 0)
      expected_result = -orvex::err::inval;
    u64 value = untouched;
    ASSERT_EQ(orvex::kstrtoull(s.c_str(), base, &value), expected_result) << '"' << s << "\" base " << base;
    ASSERT_EQ(value, expected_result == 0 ? expected : untouched) << s;
  }
}

TEST_P(LibNumberDifferential, PrefixParserAgreesWithStrtoullWithoutOverflow) {
  const unsigned base = GetParam();
  std::mt19937 rng(base + 100);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    const std::string s = random_number(rng, false);
    const char *text = s.c_str();
    // Pinned separately: strtoull does not take "0x" without a digit as a prefix.
    const bool bare_prefix = base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x' &&
                             !std::isxdigit(static_cast<unsigned char>(s[2]));
    errno = 0;
    char *expected_end;
    const unsigned long long expected = std::strtoull(text, &expected_end, static_cast<int>(base));
    // On overflow strtoull returns the largest value while parse_u64_prefix wraps, so such texts
    // cannot be compared.
    if (errno == ERANGE || bare_prefix)
      continue;
    char *end;
    ASSERT_EQ(orvex::parse_u64_prefix(text, &end, base), expected) << s;
    ASSERT_EQ(end, expected_end) << s;
  }
}

// Base 36 is left to the tables, because strtoull takes the letters after f as digits there and
// these parsers do not.
INSTANTIATE_TEST_SUITE_P(SharedBases, LibNumberDifferential, ::testing::Values(0u, 2u, 8u, 10u, 16u));

}  // namespace
