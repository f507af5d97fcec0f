/*
 * Computes a CRC-32 bit by bit, low bit first; passing a result back as crc continues it over more
 * data.
 */
#include "tools/image_builder/image_crc32.h"

namespace orvex::image_builder {

u32 image_crc32(const u8 *data, size_t size, u32 crc) {
  constexpr u32 polynomial = 0xEDB8'8320;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
  }
  return crc;
}

}  // namespace orvex::image_builder
