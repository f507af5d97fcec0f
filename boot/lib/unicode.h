#pragma once
// UTF-8 and UTF-16 facts shared by the formatter (UTF-16 to UTF-8) and the UEFI
// stub's console output (UTF-8 to UTF-16).
#include "orvex/types.h"

namespace orvex::unicode {

inline constexpr u32 max_code_point = 0x10'ffff;
inline constexpr u32 replacement_char = 0xfffd;
inline constexpr u32 max_bmp = 0xffff;
inline constexpr u32 supplementary_base = 0x10000;  // the first code point a surrogate pair carries

inline constexpr u32 high_surrogate = 0xd800;  // 0xd800..0xdbff
inline constexpr u32 low_surrogate = 0xdc00;   // 0xdc00..0xdfff
inline constexpr u32 surrogate_last = 0xdfff;
inline constexpr u32 surrogate_mask = 0xfc00;          // the bits that tell high from low
inline constexpr u32 surrogate_payload_mask = 0x3ff;   // the ten bits each half carries
inline constexpr u32 surrogate_payload_bits = 10;

inline constexpr u32 utf8_one_byte_limit = 0x80;
inline constexpr u32 utf8_two_byte_limit = 0x800;
inline constexpr u32 utf8_three_byte_limit = 0x10000;
inline constexpr u8 utf8_continuation_mask = 0xc0;
inline constexpr u8 utf8_continuation = 0x80;  // the tag of every byte after the lead
inline constexpr u32 utf8_payload_bits = 6;
inline constexpr u32 utf8_payload_mask = 0x3f;

constexpr bool is_high_surrogate(u32 unit) { return (unit & surrogate_mask) == high_surrogate; }
constexpr bool is_low_surrogate(u32 unit) { return (unit & surrogate_mask) == low_surrogate; }

// Bytes of the shortest UTF-8 form of a code point.
constexpr unsigned utf8_length(u32 cp) {
  return cp < utf8_one_byte_limit     ? 1
         : cp < utf8_two_byte_limit   ? 2
         : cp < utf8_three_byte_limit ? 3
                                      : 4;
}

}  // namespace orvex::unicode
