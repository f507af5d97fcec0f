#pragma once
// Device-path nodes: a 4-byte header, then node data; a path ends with an
// end-of-entire-path node.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_DEVICE_PATH_PROTOCOL_GUID =
    efi_guid(0x09576e91, 0x6d3f, 0x11d2, 0x8e39, 0x00a0'c969'723b);

struct efi_generic_dev_path {
  u8 type;
  u8 sub_type;
  u16 length;
} __attribute__((packed));
static_assert(sizeof(efi_generic_dev_path) == 4);
static_assert(offsetof(efi_generic_dev_path, length) == 2);

inline constexpr u8 EFI_DEV_END_PATH = 0x7f;
inline constexpr u8 EFI_DEV_END_PATH_TYPE_MASK = 0x7f;
inline constexpr u8 EFI_DEV_END_ENTIRE = 0xff;
inline constexpr u8 EFI_DEV_END_INSTANCE = 0x01;

}  // namespace orvex
