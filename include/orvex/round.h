#pragma once
// Rounding to a power-of-two alignment, for every program (the kernel proper,
// the image and the host tools).
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 round_down(u64 value, u64 align) { return value & ~(align - 1); }
// Wraps past the top of the address space like the sum does.
inline constexpr u64 round_up(u64 value, u64 align) { return round_down(value + align - 1, align); }
// Rounds up, or gives all-ones when that would wrap.
inline constexpr u64 round_up_saturating(u64 value, u64 align) {
  return value > ~0ull - (align - 1) ? ~0ull : round_up(value, align);
}

}  // namespace orvex
