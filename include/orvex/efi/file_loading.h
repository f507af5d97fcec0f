/*
 * Lays out the firmware's file-access tables twice: with callable function pointers for 64-bit
 * firmware, and with 32-bit address fields for 32-bit firmware. A file read goes from the volume
 * down: open_volume gives a root handle, open on it gives a file handle, get_info and read work on
 * that handle, and close ends it. In the 64-bit file protocol, members typed as plain u64 just
 * hold their slot, so that the typed ones after them land on the firmware's offsets.
 */
#pragma once
// Loading files: LoadFile2 behind a device path, the device-path-from-text
// protocol, and the simple file system with its file protocol.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_LOAD_FILE2_PROTOCOL_GUID =
    efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x996d, 0x4a6c'8724'e06d);
inline constexpr efi_guid_t EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    efi_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a5f, 0x35df'3343'f51e);
inline constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e39, 0x00a0'c969'723b);
inline constexpr efi_guid_t EFI_FILE_INFO_GUID =
    efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e39, 0x00a0'c969'723b);

struct efi_load_file2_protocol_64_t {
  // buffer_size is both input and output: with a null or too small buffer the firmware answers
  // EFI_BUFFER_TOO_SMALL and writes the size needed, so a load usually takes two calls.
  efi_status_t(EFIAPI *load_file)(void *self, void *file_path, bool boot_policy,
                                  efi_uintn_t *buffer_size, void *buffer);
};

struct efi_load_file2_protocol_32_t {
  u32 load_file;
};

// Both return a new device path in pool, or null.
struct efi_device_path_from_text_protocol_64_t {
  void *(EFIAPI *convert_text_to_device_node)(const efi_char16_t *text);
  void *(EFIAPI *convert_text_to_device_path)(const efi_char16_t *text);
};

struct efi_device_path_from_text_protocol_32_t {
  u32 convert_text_to_device_node;
  u32 convert_text_to_device_path;
};

struct efi_simple_file_system_protocol_64_t {
  u64 revision;
  efi_status_t(EFIAPI *open_volume)(void *self, void **root);
};
static_assert(offsetof(efi_simple_file_system_protocol_64_t, open_volume) == 8);

// Only the member offset is asserted: the size is 16 in an x64 build but 12 in a 32-bit one, where
// a u64 aligns on 4.
struct efi_simple_file_system_protocol_32_t {
  u64 revision;
  u32 open_volume;
};
static_assert(offsetof(efi_simple_file_system_protocol_32_t, open_volume) == 8);

inline constexpr u64 EFI_FILE_MODE_READ = 0x1;

// EFI_FILE_INFO's fixed part, then room for a 255-unit name and its NUL.
inline constexpr u32 efi_file_info_fixed_size = 80;
// With the NUL the name takes 256 units, or 512 bytes, so the buffer is 80 + 512 = 592 bytes.
inline constexpr u32 efi_file_name_max_units = 255;
struct efi_file_info_buffer {
  // Bytes in this whole record, name included; the length of the file's contents is file_size.
  u64 size;
  u64 file_size;
  u64 physical_size;
  // Three 16-byte time records: creation, last access and modification. They fill bytes 24 to 71
  // and so put attribute at 72.
  u8 times[48];
  u64 attribute;
  efi_char16_t name[efi_file_name_max_units + 1];
};
static_assert(offsetof(efi_file_info_buffer, name) == efi_file_info_fixed_size);
static_assert(sizeof(efi_file_info_buffer) == 592);

struct efi_file_protocol_64_t {
  u64 revision;
  efi_status_t(EFIAPI *open)(void *self, void **new_handle, const efi_char16_t *file_name,
                             efi_u64_t open_mode, efi_u64_t attributes);
  efi_status_t(EFIAPI *close)(void *self);
  u64 delete_file;
  efi_status_t(EFIAPI *read)(void *self, efi_uintn_t *buffer_size, void *buffer);
  u64 write;
  u64 get_position;
  u64 set_position;
  efi_status_t(EFIAPI *get_info)(void *self, const efi_guid_t *information_type,
                                 efi_uintn_t *buffer_size, void *buffer);
  u64 set_info;
  u64 flush;
};
#if defined(__x86_64__)  // x64 function pointers: 32-bit code reads the 32-bit form only
// Revision and three 8-byte slots come first, 8 + 3 * 8 = 32. With 4-byte pointers read would fall
// at 24, which is why a 32-bit build skips these checks.
static_assert(offsetof(efi_file_protocol_64_t, read) == 32);
static_assert(offsetof(efi_file_protocol_64_t, get_info) == 64);
#endif

struct efi_file_protocol_32_t {
  u64 revision;
  u32 open;
  u32 close;
  u32 delete_file;
  u32 read;
  u32 write;
  u32 get_position;
  u32 set_position;
  u32 get_info;
  u32 set_info;
  u32 flush;
};
// The same slot order with 4-byte entries: 8 + 3 * 4 = 20 for read and 8 + 7 * 4 = 36 for
// get_info.
static_assert(offsetof(efi_file_protocol_32_t, read) == 20);
static_assert(offsetof(efi_file_protocol_32_t, get_info) == 36);

}  // namespace orvex
