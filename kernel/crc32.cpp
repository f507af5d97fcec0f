/*
 * Computes CRC-32 one byte at a time from a 256-entry table built at compile time.
 */
#include "kernel/crc32.h"

namespace orvex::kernel {
namespace {

constexpr u32 crc32_polynomial = 0xEDB8'8320;

struct crc32_table {
  u32 entry[256];
};

constexpr crc32_table make_table() {
  crc32_table table{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) ? crc32_polynomial ^ (c >> 1) : c >> 1;
    }
    table.entry[i] = c;
  }
  return table;
}

constexpr crc32_table table = make_table();

}  // namespace

// The inversion on entry undoes the one on the previous exit, so a buffer fed in pieces gives the
// same value as one call.
u32 crc32_update(u32 crc, const u8 *data, size_t length) {
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) {
    crc = table.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

}  // namespace orvex::kernel
