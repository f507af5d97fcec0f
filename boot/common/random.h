#pragma once
// The random source both roads draw on: a hash of the image's banner and the
// boot parameters, mixed with RDRAND, the TSC or the 8254 timer.
#include "orvex/types.h"

namespace orvex {

// The image's banner; its first 176 bytes feed the random number hash.
inline constexpr u32 build_banner_hashed_bytes = 176;
extern const char build_banner[];

u64 kaslr_get_random_long(const char *purpose);

}  // namespace orvex
