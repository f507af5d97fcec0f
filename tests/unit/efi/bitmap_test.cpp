// The bit arrays against a plain model: random runs set and cleared, random
// searches, and the boundary cases where word masks go wrong.
#include "boot/common/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvex {
namespace {

constexpr unsigned words = 8;
constexpr unsigned bits = words * 64;

bool bit(const std::vector<u64> &map, u64 n) {
  return (map[n / 64] >> (n % 64)) & 1;
}

u64 model_find(const std::vector<u64> &map, u64 nbits, u64 start, bool want) {
  for (u64 n = start; n < nbits; n++)
    if (bit(map, n) == want)
      return n;
  return nbits;
}

TEST(EfiBitmap, SetAndClearMatchTheModel) {
  std::mt19937 rng(7);
  std::vector<u64> map(words + 1, 0);  // one word of slack that must stay untouched
  std::vector<bool> model(bits, false);
  for (int round = 0; round < 5000; round++) {
    const u32 start = rng() % bits;
    const s32 len = static_cast<s32>(rng() % (bits - start + 1));
    const bool set = rng() & 1;
    if (set)
      __bitmap_set(map.data(), start, len);
    else
      __bitmap_clear(map.data(), start, len);
    for (u32 n = start; n < start + static_cast<u32>(len); n++)
      model[n] = set;
    for (u32 n = 0; n < bits; n++)
      ASSERT_EQ(bit(map, n), model[n]) << "round " << round << " bit " << n;
    ASSERT_EQ(map[words], 0u);
  }
}

TEST(EfiBitmap, RunsAtWordEdges) {
  struct {
    u32 start;
    s32 len;
    u64 word0;
    u64 word1;
  } cases[] = {
      {0, 64, ~0ull, 0},      {60, 8, 0xfull << 60, 0xf}, {3, 0, 0, 0},
      {64, 1, 0, 1},          {63, 1, 1ull << 63, 0},     {1, 62, ~0ull & ~1ull & ~(1ull << 63), 0},
      {0, 128, ~0ull, ~0ull},
  };
  for (const auto &c : cases) {
    u64 map[3] = {0, 0, 0};
    __bitmap_set(map, c.start, c.len);
    EXPECT_EQ(map[0], c.word0) << c.start << "+" << c.len;
    EXPECT_EQ(map[1], c.word1) << c.start << "+" << c.len;
    EXPECT_EQ(map[2], 0u);
    u64 full[3] = {~0ull, ~0ull, ~0ull};
    __bitmap_clear(full, c.start, c.len);
    EXPECT_EQ(full[0], ~c.word0) << c.start << "+" << c.len;
    EXPECT_EQ(full[1], ~c.word1) << c.start << "+" << c.len;
    EXPECT_EQ(full[2], ~0ull);
  }
}

TEST(EfiBitmap, SearchesMatchTheModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; round++) {
    std::vector<u64> map(words);
    for (u64 &w : map) {
      const unsigned kind = rng() % 4;  // sparse words exercise the skip loops
      w = kind == 0 ? 0 : kind == 1 ? ~0ull : (static_cast<u64>(rng()) << 32 | rng());
    }
    const u64 nbits = rng() % (bits + 1);
    const u64 start = rng() % (bits + 8);
    ASSERT_EQ(_find_next_bit(map.data(), nbits, start), model_find(map, nbits, start, true));
    ASSERT_EQ(_find_next_zero_bit(map.data(), nbits, start), model_find(map, nbits, start, false));
  }
}

TEST(EfiBitmap, SearchesStopAtNbits) {
  u64 map[2] = {0, 0};
  EXPECT_EQ(_find_next_bit(map, 100, 0), 100u);
  map[1] = 1ull << 35;  // bit 99
  EXPECT_EQ(_find_next_bit(map, 100, 0), 99u);
  EXPECT_EQ(_find_next_bit(map, 100, 99), 99u);
  EXPECT_EQ(_find_next_bit(map, 100, 100), 100u);
  EXPECT_EQ(_find_next_bit(nullptr, 100, 150), 100u);  // reads nothing

  u64 one_word[1] = {1ull << 12};
  EXPECT_EQ(_find_next_bit(one_word, 10, 0), 10u);  // bit 12 lies past nbits
  // The word after the last one holding a bit below nbits is never read:
  // only one word is addressable here, so a read past it would be caught by
  // the sanitizers.
  u64 *single = new u64[1]{0};
  EXPECT_EQ(_find_next_bit(single, 64, 0), 64u);
  EXPECT_EQ(_find_next_zero_bit(single, 64, 0), 0u);
  *single = ~0ull;
  EXPECT_EQ(_find_next_zero_bit(single, 64, 0), 64u);
  delete[] single;

  u64 ones_then_clear[2] = {~0ull, ~1ull};
  EXPECT_EQ(_find_next_zero_bit(ones_then_clear, 128, 0), 64u);
}

}  // namespace
}  // namespace orvex
