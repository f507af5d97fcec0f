#pragma once
// CRC-32 as zlib computes it (reflected 0xEDB88320, inverted in and out), so
// that a script can check the kernel proper's figures with any zlib.
#include "orvex/types.h"

namespace orvex::kernel {

// `crc` is the value for the bytes so far (0 to start).
u32 crc32_update(u32 crc, const u8 *data, size_t length);

}  // namespace orvex::kernel
