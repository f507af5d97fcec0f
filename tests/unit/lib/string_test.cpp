/*
 * Checks the orvex string and memory routines in two ways: tables of chosen inputs pin down exact
 * results, and random loops compare them with the host's C library. The seeds are constants, so a
 * failing iteration comes back on the next run. Where orvex returns a narrower result than the C
 * standard asks for, as strncmp does with its bare sign, the tests hold it to that. The memcpy
 * tests share a fixture that routes the global orvex::boot_lib_warn hook into a list.
 */
#include "boot/lib/string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Brings a comparison result down to -1, 0 or 1, because the C standard fixes only its sign: -0x62
// gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// The length runs from 0 to max_len inclusive. The alphabet is measured with strlen and so holds
// no NUL; c_str() of the result therefore shows the whole string to the C functions.
std::string random_text(std::mt19937 &rng, const char *alphabet, size_t max_len) {
  const size_t alphabet_len = std::strlen(alphabet);
  std::string s(rng() % (max_len + 1), '\0');
  for (char &c : s)
    c = alphabet[rng() % alphabet_len];
  return s;
}

TEST(LibStringCompare, BcmpReportsEqualityOnly) {
  struct row {
    const char *a, *b;
    size_t n;
    int expected;
  };
  const row rows[] = {
      {"abcX", "abcY", 3, 0},  // agreement in the first n bytes is enough
      {"abcX", "abcY", 4, 1},  // a difference in the last byte
      {"abcY", "abcX", 4, 1},  // never -1
      {"\x01", "\xff", 1, 1},
      {"x", "y", 0, 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(orvex::bcmp(r.a, r.b, r.n), r.expected) << r.a << " " << r.b << " n=" << r.n;
}

TEST(LibStringCompare, BcmpAgreesWithMemcmpOnEquality) {
  std::mt19937 rng(7);
  for (int iteration = 0; iteration < 2000; ++iteration) {
    std::string a = random_text(rng, "ab", 40);
    std::string b = a;
    // Flipping the low bit always changes the byte ('a' 0x61 becomes 0x60), so about half the
    // non-empty pairs differ in exactly one place.
    if (!b.empty() && rng() % 2)
      b[rng() % b.size()] ^= 1;
    // The bool on the right compares as 0 or 1, so bcmp has to return exactly 1 for a difference,
    // not just something non-zero.
    EXPECT_EQ(orvex::bcmp(a.data(), b.data(), a.size()), std::memcmp(a.data(), b.data(), a.size()) != 0);
  }
}

TEST(LibStringCompare, StrcmpReturnsTheByteDifference) {
  struct row {
    const char *a, *b;
    int expected;
  };
  // Read as signed char, 0xff would be -1 and the fifth row would give -0x62; unsigned it is 0xff
  // - 0x61 = 0x9e.
  const row rows[] = {
      {"a", "ab", -0x62},  // the terminator against 'b'
      {"ab", "a", 0x62},
      {"abc", "abc", 0},
      {"", "", 0},
      {"\xff", "a", 0xff - 0x61},  // unsigned bytes
      {"a", "\xff", 0x61 - 0xff},
  };
  for (const row &r : rows)
    EXPECT_EQ(orvex::strcmp(r.a, r.b), r.expected) << r.a << " " << r.b;
}

TEST(LibStringCompare, StrncmpReturnsOnlyTheSign) {
  struct row {
    const char *a, *b;
    size_t n;
    int expected;
  };
  // With n = 2, "a" and "ab" differ at the terminator against 'b', which strcmp reports as -0x62
  // and strncmp as -1. A limit of 10 must not carry the comparison past the shared terminator.
  const row rows[] = {
      {"a", "ab", 1, 0},        {"a", "ab", 2, -1},  {"\xff", "a", 1, 1}, {"abc", "abd", 2, 0},
      {"abc", "abd", 3, -1},    {"abd", "abc", 9, 1}, {"ab", "ab", 10, 0}, {"x", "y", 0, 0},
      {"ab\0x", "ab\0y", 4, 0},  // both ended together
  };
  for (const row &r : rows)
    EXPECT_EQ(orvex::strncmp(r.a, r.b, r.n), r.expected) << r.a << " " << r.b << " n=" << r.n;
}

TEST(LibStringCompare, OrderAgreesWithTheHostLibrary) {
  std::mt19937 rng(11);
  for (int iteration = 0; iteration < 5000; ++iteration) {
    const std::string a = random_text(rng, "ab\x80\xff", 6);
    const std::string b = random_text(rng, "ab\x80\xff", 6);
    // Strings have at most six characters, so n up to 7 also covers limits that take in or pass
    // the terminator.
    const size_t n = rng() % 8;
    EXPECT_EQ(sign(orvex::strcmp(a.c_str(), b.c_str())), sign(std::strcmp(a.c_str(), b.c_str())));
    // Only the host's result goes through sign here: orvex's own must already be -1, 0 or 1.
    EXPECT_EQ(orvex::strncmp(a.c_str(), b.c_str(), n), sign(std::strncmp(a.c_str(), b.c_str(), n)));
    const size_t len = std::min(a.size(), b.size());
    EXPECT_EQ(sign(orvex::memcmp(a.data(), b.data(), len)), sign(std::memcmp(a.data(), b.data(), len)));
  }
}

TEST(LibStringLength, StrlenAndStrnlen) {
  EXPECT_EQ(orvex::strlen(""), 0u);
  EXPECT_EQ(orvex::strlen("abc"), 3u);
  EXPECT_EQ(orvex::strnlen("abc", 2), 2u);
  EXPECT_EQ(orvex::strnlen("abc", 3), 3u);
  EXPECT_EQ(orvex::strnlen("abc", 9), 3u);
  EXPECT_EQ(orvex::strnlen("", 5), 0u);
  EXPECT_EQ(orvex::strnlen("abc", 0), 0u);
}

TEST(LibStringSearch, StrstrEdgeCases) {
  const char *hay = "aab";
  EXPECT_EQ(orvex::strstr(hay, ""), hay);
  EXPECT_EQ(orvex::strstr(hay, "ab"), hay + 1);
  EXPECT_EQ(orvex::strstr(hay, "aab"), hay);
  EXPECT_EQ(orvex::strstr(hay, "aabb"), nullptr);  // needle longer than the haystack
  EXPECT_EQ(orvex::strstr(hay, "ba"), nullptr);
  EXPECT_EQ(orvex::strstr(hay, "b"), hay + 2);
}

TEST(LibStringSearch, StrstrAgreesWithTheHostLibrary) {
  std::mt19937 rng(3);
  for (int iteration = 0; iteration < 5000; ++iteration) {
    const std::string hay = random_text(rng, "ab", 12);
    const std::string needle = random_text(rng, "ab", 4);
    const char *expected = std::strstr(hay.c_str(), needle.c_str());
    EXPECT_EQ(orvex::strstr(hay.c_str(), needle.c_str()), expected) << hay << " / " << needle;
  }
}

TEST(LibStringSearch, StrchrTakesCAsAByte) {
  const char *s = "xa\xff";
  EXPECT_EQ(orvex::strchr(s, 'a'), s + 1);
  // 0x161 and -1 are cut to their low bytes, 0x61 and 0xff, before the search.
  EXPECT_EQ(orvex::strchr(s, 'a' + 0x100), s + 1);
  EXPECT_EQ(orvex::strchr(s, -1), s + 2);
  EXPECT_EQ(orvex::strchr(s, 0), s + 3);  // the terminator
  EXPECT_EQ(orvex::strchr(s, 'q'), nullptr);
  EXPECT_EQ(orvex::strchr("", 'q'), nullptr);
}

// Guard bytes on both sides show any store outside [offset, offset + n).
TEST(LibStringMemory, MemsetTouchesExactlyNBytes) {
  constexpr size_t size = 64;
  for (size_t offset = 0; offset < 4; ++offset) {
    // At least 8 bytes stay untouched behind the range: offset 3 stops at n = 53, which ends at 56
    // of 64.
    for (size_t n = 0; n + offset + 8 <= size; ++n) {
      std::vector<unsigned char> buf(size, 0x11);
      void *dst = buf.data() + offset;
      EXPECT_EQ(orvex::memset(dst, 0x1a5, n), dst);
      for (size_t i = 0; i < size; ++i) {
        const bool inside = i >= offset && i < offset + n;
        ASSERT_EQ(buf[i], inside ? 0xa5 : 0x11) << "offset " << offset << " n " << n << " at " << i;
      }
    }
  }
}

TEST(LibStringMemory, MemmoveAgreesWithTheHostOverRandomOverlaps) {
  std::mt19937 rng(5);
  constexpr size_t size = 96;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<unsigned char> ours(size), theirs;
    for (auto &b : ours)
      b = static_cast<unsigned char>(rng());
    theirs = ours;
    const size_t src = rng() % size, dst = rng() % size;
    const size_t n = rng() % (size - std::max(src, dst) + 1);
    EXPECT_EQ(orvex::memmove(ours.data() + dst, ours.data() + src, n), ours.data() + dst);
    std::memmove(theirs.data() + dst, theirs.data() + src, n);
    ASSERT_EQ(ours, theirs) << "src " << src << " dst " << dst << " n " << n;
  }
}

// Long copies take the processor's string move, whose fast path has rules of
// its own for close and misaligned ranges: destinations a few bytes and a
// cache line below the source, unaligned ends, every tail length.
TEST(LibStringMemory, LongForwardMovesAgreeWithTheHost) {
  struct long_case {
    size_t src, dst, n;
  };
  // In {5, 4101, 4099} the destination starts 4096 bytes above the source, so the last three
  // source bytes are also the first three destination bytes and must be read before they are
  // overwritten.
  const long_case cases[] = {
      {1, 0, 8192},        {8, 0, 8192 + 7},  {9, 3, 65536 + 5}, {64, 0, 8192 + 1},
      {67, 2, 8192 + 3},   {4096, 0, 40000},  {0, 5000, 4096},   {5, 4101, 4099},
      {12, 12, 8192 + 6},  {4099, 1, 20000},  {7, 6, 16384 + 4}, {200, 130, 70000 + 2},
  };
  std::mt19937 rng(11);
  for (const long_case &c : cases) {
    const size_t size = std::max(c.src, c.dst) + c.n + 16;
    std::vector<unsigned char> ours(size), theirs;
    for (auto &b : ours)
      b = static_cast<unsigned char>(rng());
    theirs = ours;
    EXPECT_EQ(orvex::memmove(ours.data() + c.dst, ours.data() + c.src, c.n), ours.data() + c.dst);
    std::memmove(theirs.data() + c.dst, theirs.data() + c.src, c.n);
    ASSERT_EQ(ours, theirs) << "src " << c.src << " dst " << c.dst << " n " << c.n;
  }
}

// The hook takes a plain function, so capture is static and the list it fills must be static too;
// SetUp empties it, or messages from an earlier test would be counted.
class LibStringMemcpy : public ::testing::Test {
 protected:
  static std::vector<std::string> reports;
  static void capture(const char *message) { reports.emplace_back(message); }
  void SetUp() override {
    reports.clear();
    orvex::boot_lib_warn = capture;
  }
  void TearDown() override { orvex::boot_lib_warn = nullptr; }

  // Runs memcpy and memmove on copies of one buffer and checks they agree.
  void expect_same_as_memmove(size_t src, size_t dst, size_t n) {
    std::vector<unsigned char> ours(64), theirs;
    // Steps of 7 give 64 different byte values, so a byte copied from the wrong place cannot go
    // unnoticed.
    for (size_t i = 0; i < ours.size(); ++i)
      ours[i] = static_cast<unsigned char>(i * 7 + 1);
    theirs = ours;
    EXPECT_EQ(orvex::memcpy(ours.data() + dst, ours.data() + src, n), ours.data() + dst);
    // The host side uses memmove because the ranges may overlap, which std::memcpy does not allow.
    std::memmove(theirs.data() + dst, theirs.data() + src, n);
    EXPECT_EQ(ours, theirs) << "src " << src << " dst " << dst << " n " << n;
  }
};
std::vector<std::string> LibStringMemcpy::reports;

TEST_F(LibStringMemcpy, DestinationBelowSourceIsCopiedSilently) {
  expect_same_as_memmove(9, 8, 20);
  EXPECT_TRUE(reports.empty());
}

TEST_F(LibStringMemcpy, DestinationInsideSourceIsReportedOnceAndMoved) {
  // dst - src is 1, less than n = 8. A plain ascending copy would spread byte 8 over the whole
  // destination.
  expect_same_as_memmove(8, 9, 8);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Avoiding potentially unsafe overlapping memcpy()!");
}

TEST_F(LibStringMemcpy, AdjacentOrIdenticalRangesAreNotReported) {
  expect_same_as_memmove(8, 8 + 16, 16);  // dst = src + n
  expect_same_as_memmove(8, 8, 16);
  expect_same_as_memmove(8, 9, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(LibStringMemcpy, ReportsExactlyTheDestinationsInsideTheSource) {
  std::mt19937 rng(9);
  for (int iteration = 0; iteration < 5000; ++iteration) {
    const size_t src = rng() % 64, dst = rng() % 64;
    const size_t n = rng() % (64 - std::max(src, dst) + 1);
    // SetUp runs once per test, not per iteration, so the list is emptied here to make the count
    // belong to this copy.
    reports.clear();
    expect_same_as_memmove(src, dst, n);
    ASSERT_EQ(reports.size(), (src < dst && dst - src < n) ? 1u : 0u) << src << " " << dst << " " << n;
  }
}

TEST_F(LibStringMemcpy, WithoutAHookTheOverlapIsStillMoved) {
  orvex::boot_lib_warn = nullptr;
  expect_same_as_memmove(3, 5, 30);
}

}  // namespace
