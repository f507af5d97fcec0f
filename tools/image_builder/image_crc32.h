#pragma once
// image_crc32: the reflected CRC-32 (polynomial 0xEDB88320, register starting
// at 0xFFFFFFFF) without the final inversion, so that the CRC of data
// followed by its stored CRC is 0.
#include <cstddef>

#include "orvex/types.h"

namespace orvex::image_builder {

u32 image_crc32(const u8 *data, size_t size, u32 crc = 0xFFFF'FFFF);

}  // namespace orvex::image_builder
