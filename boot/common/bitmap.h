#pragma once
// Bit arrays in 64-bit words: bit n is bit n % 64 of word n / 64. The same names
// and contracts as the kernel proper's own routines, which read the same maps.
#include "orvex/types.h"

namespace orvex {

inline constexpr u32 bits_per_long = 64;

// Sets (clears) bits start .. start + len - 1; start + len must fit in 32 bits.
void __bitmap_set(u64 *map, u32 start, s32 len);
void __bitmap_clear(u64 *map, u32 start, s32 len);

// The first set (clear) bit at or after start and below nbits, else nbits.
// Words past the one holding bit nbits - 1 are never read.
u64 _find_next_bit(const u64 *addr, u64 nbits, u64 start);
u64 _find_next_zero_bit(const u64 *addr, u64 nbits, u64 start);

}  // namespace orvex
