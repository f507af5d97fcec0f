/*
 * Lets a running image find out how it was started: which device and path it came from, where it
 * lies in memory and what options it was given. Handles and addresses are held as integers of the
 * firmware's width, so code must pick the record by that width before it reads any field past
 * revision.
 */
#pragma once
// The loaded-image protocol: the image's own load options and placement.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_LOADED_IMAGE_PROTOCOL_GUID =
    efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e3f, 0x00a0'c969'723b);

struct efi_loaded_image_protocol_64_t {
  u32 revision;
  u32 pad;
  u64 parent_handle;
  u64 system_table;
  u64 device_handle;
  u64 file_path;
  u64 reserved;
  // A count of bytes, not of characters: options passed as UTF-16 text hold half as many units.
  u32 load_options_size;
  u32 pad2;
  u64 load_options;
  u64 image_base;
  u64 image_size;
  // The efi_memory_type values of the memory holding the image's code and data.
  u32 image_code_type;
  u32 image_data_type;
  u64 unload;
};
static_assert(offsetof(efi_loaded_image_protocol_64_t, device_handle) == 0x18);
static_assert(offsetof(efi_loaded_image_protocol_64_t, file_path) == 0x20);
static_assert(offsetof(efi_loaded_image_protocol_64_t, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image_protocol_64_t, load_options) == 0x38);
static_assert(offsetof(efi_loaded_image_protocol_64_t, image_base) == 0x40);
static_assert(offsetof(efi_loaded_image_protocol_64_t, image_size) == 0x48);
static_assert(offsetof(efi_loaded_image_protocol_64_t, unload) == 0x58);

// ImageSize is a UINT64 in both widths; MSVC's IA-32 alignment puts it on 8.
struct efi_loaded_image_protocol_32_t {
  u32 revision;
  u32 parent_handle;
  u32 system_table;
  u32 device_handle;
  u32 file_path;
  u32 reserved;
  u32 load_options_size;
  u32 load_options;
  u32 image_base;
  // Nine u32 fields end at 36. A 32-bit build aligns a u64 on 4 and would put image_size right
  // there, so the explicit pad moves it to 40 (0x28) in both builds.
  u32 pad;
  u64 image_size;
  u32 image_code_type;
  u32 image_data_type;
  u32 unload;
};
static_assert(offsetof(efi_loaded_image_protocol_32_t, device_handle) == 0x0c);
static_assert(offsetof(efi_loaded_image_protocol_32_t, file_path) == 0x10);
static_assert(offsetof(efi_loaded_image_protocol_32_t, load_options_size) == 0x18);
static_assert(offsetof(efi_loaded_image_protocol_32_t, load_options) == 0x1c);
static_assert(offsetof(efi_loaded_image_protocol_32_t, image_base) == 0x20);
static_assert(offsetof(efi_loaded_image_protocol_32_t, image_size) == 0x28);

}  // namespace orvex
