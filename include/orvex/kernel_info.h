#pragma once
// kernel_info: the record loaders find at kernel_info_offset from the start
// of the protected-mode part, for facts the boot-protocol header has no room for.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

struct kernel_info {
  u32 magic;
  u32 header_length;  // bytes of the fixed part; variable-length data would follow
  u32 total_length;   // bytes of the whole record
  u32 max_setup_data_type;
};
static_assert(sizeof(kernel_info) == 16);
static_assert(offsetof(kernel_info, magic) == 0);
static_assert(offsetof(kernel_info, header_length) == 4);
static_assert(offsetof(kernel_info, total_length) == 8);
static_assert(offsetof(kernel_info, max_setup_data_type) == 12);

inline constexpr u32 kernel_info_magic = 0x506f'544f;  // "OToP" read little-endian
// The largest setup_data type loaders may use, the indirect flag included.
inline constexpr u32 kernel_info_max_setup_data_type = 0x8000'0009;

}  // namespace orvex
