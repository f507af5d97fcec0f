#pragma once
// Apple firmware's device-properties and set-OS protocols, and the SMBIOS
// protocol through which the stub reads the machine's model.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t APPLE_PROPERTIES_PROTOCOL_GUID =
    efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5b7, 0x5122'ab30'3ae0);
inline constexpr efi_guid_t APPLE_SET_OS_PROTOCOL_GUID =
    efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2f1, 0x3fd5'2bb1'0077);
inline constexpr efi_guid_t EFI_SMBIOS_PROTOCOL_GUID =
    efi_guid(0x03583ff6, 0xcb36, 0x4940, 0x947e, 0xb9b3'9f4a'faf7);

inline constexpr u64 apple_properties_version = 0x10000;

struct apple_properties_protocol_64_t {
  u64 version;
  u64 get;
  u64 set;
  u64 del;
  efi_status_t(EFIAPI *get_all)(void *self, void *buffer, u32 *size);
};
static_assert(offsetof(apple_properties_protocol_64_t, get_all) == 32);

struct apple_properties_protocol_32_t {
  u32 version;
  u32 get;
  u32 set;
  u32 del;
  u32 get_all;
};
static_assert(offsetof(apple_properties_protocol_32_t, get_all) == 16);

// The entries take only the text, no protocol pointer. The version is a
// 64-bit field in both layouts.
struct apple_set_os_protocol_64_t {
  u64 version;
  efi_status_t(EFIAPI *set_os_version)(const char *text);
  efi_status_t(EFIAPI *set_os_vendor)(const char *text);
};
static_assert(offsetof(apple_set_os_protocol_64_t, set_os_vendor) == 16);

struct apple_set_os_protocol_32_t {
  u64 version;
  u32 set_os_version;
  u32 set_os_vendor;
};
static_assert(offsetof(apple_set_os_protocol_32_t, set_os_vendor) == 12);

// GetNext starts from this handle and yields the first record of the type.
inline constexpr u16 EFI_SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

struct efi_smbios_protocol_64_t {
  u64 add;
  u64 update_string;
  u64 remove;
  efi_status_t(EFIAPI *get_next)(void *self, u16 *handle, u8 *type, void **record, void **producer);
  u8 major_version;
  u8 minor_version;
};
static_assert(offsetof(efi_smbios_protocol_64_t, get_next) == 24);

struct efi_smbios_protocol_32_t {
  u32 add;
  u32 update_string;
  u32 remove;
  u32 get_next;
  u8 major_version;
  u8 minor_version;
};
static_assert(offsetof(efi_smbios_protocol_32_t, get_next) == 12);

// The start of every SMBIOS record; its strings follow `length` bytes.
struct smbios_record_header {
  u8 type;
  u8 length;
  u16 handle;
};
static_assert(sizeof(smbios_record_header) == 4);

inline constexpr u8 smbios_type_system_information = 1;
inline constexpr u32 smbios_system_product_name_at = 5;

}  // namespace orvex
