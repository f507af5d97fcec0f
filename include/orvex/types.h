#pragma once
// Fixed-width types for code that builds in every flavour. Only the compiler's
// own headers are used, so this works freestanding, in 16-bit code and hosted.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace orvex {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

}  // namespace orvex
