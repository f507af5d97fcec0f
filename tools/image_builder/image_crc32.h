#pragma once
// image_crc32: the reflected CRC-32 register, starting at 0xFFFFFFFF, without
// the final inversion, so that the CRC of data followed by its stored CRC is 0.
#include <cstddef>

#include "orvex/crc32.h"

namespace orvex::image_builder {

inline u32 image_crc32(const u8 *data, size_t size, u32 crc = 0xFFFF'FFFF) { return crc32_register(crc, data, size); }

}  // namespace orvex::image_builder
