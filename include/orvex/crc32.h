#pragma once
// The reflected CRC-32 (polynomial 0xEDB88320) of every program: the kernel
// proper reports zlib's form of it, the image file carries the raw register.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

inline constexpr u32 crc32_polynomial = 0xEDB8'8320;

struct crc32_lookup {
  u32 entry[256];
};

constexpr crc32_lookup crc32_make_lookup() {
  crc32_lookup table{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? crc32_polynomial ^ (c >> 1) : c >> 1;
    table.entry[i] = c;
  }
  return table;
}

inline constexpr crc32_lookup crc32_table = crc32_make_lookup();

// The register after the bytes, from `reg`, with no inversion in or out.
constexpr u32 crc32_register(u32 reg, const u8 *data, size_t length) {
  for (size_t i = 0; i < length; ++i) reg = crc32_table.entry[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

// zlib's CRC-32 (inverted in and out): `crc` is the value for the bytes so
// far, 0 to start.
constexpr u32 crc32_update(u32 crc, const u8 *data, size_t length) { return ~crc32_register(~crc, data, length); }

}  // namespace orvex
