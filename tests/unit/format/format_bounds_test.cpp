// What the formatter may touch: never a byte past size, never a UTF-8
// character cut in half, never a UTF-16 unit beyond the precision, and a count
// that saturates instead of overflowing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/lib/vsnprintf.h"

namespace {

using orvex::u16;

constexpr int int_max = 0x7fff'ffff;
constexpr unsigned char canary = 0x5a;

// "a" U+00E9 U+20AC U+1F600 "x" in UTF-16.
const u16 mixed[] = {0xe9, 0x20ac, 0xd83d, 0xde00, 'x', 0};
// The same output split into whole characters, with the format's own bytes.
const std::vector<std::string> mixed_chars = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "x", "b"};

TEST(FormatTruncation, MultiByteOutputIsNeverCutInsideACharacter) {
  std::string full;
  for (const std::string &c : mixed_chars)
    full += c;

  for (size_t size = 0; size <= full.size() + 2; ++size) {
    // The longest run of whole characters that leaves room for the NUL.
    std::string want;
    for (const std::string &c : mixed_chars) {
      if (size == 0 || want.size() + c.size() > size - 1)
        break;
      want += c;
    }

    unsigned char buf[32];
    std::memset(buf, canary, sizeof buf);
    int n = orvex::boot_snprintf(reinterpret_cast<char *>(buf), size, "a%lsb", mixed);
    EXPECT_EQ(n, static_cast<int>(full.size())) << "size " << size;
    if (size == 0) {
      EXPECT_EQ(buf[0], canary);
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), want) << "size " << size;
    EXPECT_EQ(buf[size - 1 < full.size() ? size - 1 : full.size()], 0) << "size " << size;
    for (size_t i = size; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], canary) << "size " << size << " byte " << i;
  }
}

TEST(FormatTruncation, PaddingAroundWideTextCountsInFull) {
  char buf[4];
  std::memset(buf, canary, sizeof buf);
  // Two blanks, then U+00E9 would leave no room for the NUL.
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%12ls|", mixed), 12 + 1);
  EXPECT_EQ(std::string(buf), "  ");
}

// A buffer whose end is the start of an inaccessible page.
class FormatGuardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<unsigned char *>(p);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override { munmap(base_, 2 * page_); }

  // Copies the units so that the last one ends right at the guard page.
  const u16 *place(const std::vector<u16> &units) {
    u16 *p = reinterpret_cast<u16 *>(guard() - units.size() * sizeof(u16));
    std::memcpy(p, units.data(), units.size() * sizeof(u16));
    return p;
  }
  const char *place(const std::string &bytes) {
    char *p = reinterpret_cast<char *>(guard() - bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }
  unsigned char *guard() { return base_ + page_; }

  size_t page_ = 0;
  unsigned char *base_ = nullptr;
};

TEST_F(FormatGuardPage, BoundedWideStringReadsNoUnitPastThePrecision) {
  struct {
    std::vector<u16> units;  // not NUL-terminated
    int precision;           // the UTF-8 length of the units
    std::string want;
  } cases[] = {
      {{'r', 'o', 'o', 't', '=', '/'}, 6, "root=/"},
      {{0xe9, 0xe9}, 4, "\xc3\xa9\xc3\xa9"},
      {{'a', 0x20ac}, 4, "a\xe2\x82\xac"},
      {{'a', 0xd83d, 0xde00}, 5, "a\xf0\x9f\x98\x80"},
      // With only three bytes left a high surrogate ends the text, so its
      // partner is never looked for past the buffer.
      {{'a', 0xd800}, 4, "a"},
      {{'a', 0xd800, 'b'}, 5, "a\xef\xbf\xbd" "b"},
      {{'a', 0xdc00}, 4, "a\xef\xbf\xbd"},
      // A prefix: the precision stops inside the buffer.
      {{'a', 'b', 0xe9}, 3, "ab"},
      {{'a', 0xd83d, 0xde00}, 4, "a"},
  };
  for (auto &c : cases) {
    const u16 *s = place(c.units);
    char buf[16];
    int n = orvex::boot_snprintf(buf, sizeof buf, "%.*ls", c.precision, s);
    EXPECT_EQ(std::string(buf), c.want);
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
  }
}

TEST_F(FormatGuardPage, PrecisionZeroReadsNothing) {
  const u16 *wide = reinterpret_cast<const u16 *>(guard());
  const char *narrow = reinterpret_cast<const char *>(guard());
  char buf[8];
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "[%.0ls%.*ls]", wide, 0, wide), 2);
  EXPECT_STREQ(buf, "[]");
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "[%.0s%3.0s]", narrow, narrow), 5);
  EXPECT_STREQ(buf, "[   ]");
}

TEST_F(FormatGuardPage, BoundedByteStringReadsNoBytePastThePrecision) {
  const char *s = place(std::string("abc"));
  char buf[8];
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%.3s|%.*s", s, 2, s), 6);
  EXPECT_STREQ(buf, "abc|ab");
}

TEST_F(FormatGuardPage, OutputEndingAtTheGuardStoresNothingBeyondSize) {
  char *out = reinterpret_cast<char *>(guard() - 8);
  EXPECT_EQ(orvex::boot_snprintf(out, 8, "%20d|%ls", 1, mixed), 20 + 1 + 10);
  EXPECT_EQ(std::string(out), std::string(7, ' '));
}

TEST(FormatCount, HugeWidthsSaturateAtIntMax) {
  char buf[8];
  std::memset(buf, canary, sizeof buf);
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%2147483647d", 1), int_max);
  EXPECT_EQ(std::string(buf), std::string(7, ' '));

  // Two fields of 2^31 - 1 would pass 2^32 and wrap.
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%*d%*d", int_max, 1, int_max, 2), int_max);
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "ab%*s%*s", int_max, "", int_max, ""), int_max);
  EXPECT_EQ(std::string(buf), "ab     ");
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%*ls", int_max, mixed), int_max);

  // The padding reaches the limit before the character itself.
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "x%2147483647c", 'y'), int_max);
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "x%+2147483647d", 1), int_max);

  // A digit run of 2^32 + 1 saturates rather than wrapping to a width of 1.
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%4294967297d", 5), int_max);

  // The most negative '*' width cannot be negated: it left-justifies at the largest width.
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%*d", -int_max - 1, 5), int_max);
  EXPECT_EQ(std::string(buf), "5      ");
}

TEST(FormatCount, HugePrecisionsSaturateAtIntMax) {
  char buf[8];
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%.2147483647d", 5), int_max);
  EXPECT_EQ(std::string(buf), std::string(7, '0'));
  // Sign and "0x" on top of the largest precision.
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%-#.*x", int_max, 1), int_max);
  EXPECT_EQ(std::string(buf), "0x00000");
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%+.*d", int_max, -1), int_max);
  EXPECT_EQ(std::string(buf), "-000000");
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%.*s|", int_max, "abc"), 4);
}

TEST(FormatCount, OutputJustBelowTheLimitStillCounts) {
  char buf[4];
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%2147483646d", 1), int_max - 1);
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%2147483646dx", 1), int_max);
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%2147483646dxy", 1), int_max);
  // A multi-byte character that would cross the limit is dropped whole.
  EXPECT_EQ(orvex::boot_snprintf(buf, sizeof buf, "%2147483645d%lc", 1, 0x20ac), int_max);
}

}  // namespace
