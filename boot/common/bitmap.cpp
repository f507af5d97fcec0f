#include "boot/common/bitmap.h"

namespace orvex {
namespace {

// Changes and searches bit ranges one 64-bit word at a time, with masks trimming the partial words
// at either end. Setting and clearing share bitmap_walk, and both searches share find_next, with a
// template flag choosing the variant. The updates are plain reads and writes, so two callers must
// not change the same word at once.
constexpr u64 all_ones = ~0ull;

constexpr u64 first_word_mask(u64 start) {
  return all_ones << (start % bits_per_long);
}

// The low end % 64 bits, or the whole word when end is a multiple of 64.
constexpr u64 last_word_mask(u64 end) {
  return all_ones >> ((bits_per_long - end % bits_per_long) % bits_per_long);
}

template <bool set>
void bitmap_walk(u64 *map, u32 start, s32 len) {
  u64 *p = map + start / bits_per_long;
  const u32 end = start + static_cast<u32>(len);
  s32 bits_to_change = static_cast<s32>(bits_per_long - start % bits_per_long);
  u64 mask = first_word_mask(start);
  s32 remaining = len;

  // Each pass fills a word up to its top bit: start 60 and len 10 change bits 60 to 63 here and
  // leave 6 bits for the tail.
  while (remaining - bits_to_change >= 0) {
    *p = set ? (*p | mask) : (*p & ~mask);
    remaining -= bits_to_change;
    bits_to_change = bits_per_long;
    mask = all_ones;
    p++;
  }
  if (remaining != 0) {
    // When the range starts and ends in one word, mask still holds the start trim, so this trims
    // both ends.
    mask &= last_word_mask(end);
    *p = set ? (*p | mask) : (*p & ~mask);
  }
}

template <bool invert>
u64 find_next(const u64 *addr, u64 nbits, u64 start) {
  if (start >= nbits)
    return nbits;
  u64 i = start / bits_per_long;
  u64 t = (invert ? ~addr[i] : addr[i]) & first_word_mask(start);
  while (t == 0) {
    i++;
    if (i * bits_per_long >= nbits)
      return nbits;
    t = invert ? ~addr[i] : addr[i];
  }
  const u64 result = i * bits_per_long + static_cast<u64>(__builtin_ctzll(t));
  // The last word may have a match beyond nbits, which counts as none.
  return result < nbits ? result : nbits;
}

}  // namespace

void __bitmap_set(u64 *map, u32 start, s32 len) {
  bitmap_walk<true>(map, start, len);
}

void __bitmap_clear(u64 *map, u32 start, s32 len) {
  bitmap_walk<false>(map, start, len);
}

u64 _find_next_bit(const u64 *addr, u64 nbits, u64 start) {
  return find_next<false>(addr, nbits, start);
}

u64 _find_next_zero_bit(const u64 *addr, u64 nbits, u64 start) {
  return find_next<true>(addr, nbits, start);
}

}  // namespace orvex
