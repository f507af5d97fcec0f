/*
 * Offers two ways to read and change the protection of a physical range, plus the switch for
 * unaccepted memory. The memory attribute protocol works with separate set and clear calls, while
 * the DXE services table works on the memory-space map through a descriptor query and an attribute
 * call. The first is a protocol whose calls take the protocol pointer as self; the second is a
 * configuration table whose calls take no self.
 */
#pragma once
// Page protections: the memory attribute protocol, the DXE services table's
// memory-space calls, and the memory acceptance protocol.
#include <stddef.h>

#include "orvex/efi/system_table.h"

namespace orvex {

inline constexpr efi_guid_t EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    efi_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa192, 0xbf1d'57d0'b189);
inline constexpr efi_guid_t EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID =
    efi_guid(0xc5a010fe, 0x38a7, 0x4531, 0x8a4a, 0x0500'd2fd'1649);
inline constexpr efi_guid_t EFI_DXE_SERVICES_TABLE_GUID =
    efi_guid(0x05ad34ba, 0x6f02, 0x4214, 0x952e, 0x4da0'398e'2bb9);
// "DXE_SERV" read as a little-endian u64.
inline constexpr u64 EFI_DXE_SERVICES_TABLE_SIGNATURE = 0x5652'4553'5f45'5844;

struct efi_memory_attribute_protocol_64_t {
  efi_status_t(EFIAPI *get_memory_attributes)(void *self, efi_physical_addr_t base,
                                              efi_u64_t length, efi_u64_t *attributes);
  // Turns on the bits given and leaves the others as they were, so changing a range from read-only
  // to non-executable takes two calls: clear with EFI_MEMORY_RO (0x20000) and set with
  // EFI_MEMORY_XP (0x4000). Base and length must be multiples of the 4 KiB page.
  efi_status_t(EFIAPI *set_memory_attributes)(void *self, efi_physical_addr_t base,
                                              efi_u64_t length, efi_u64_t attributes);
  efi_status_t(EFIAPI *clear_memory_attributes)(void *self, efi_physical_addr_t base,
                                                efi_u64_t length, efi_u64_t attributes);
};
static_assert(offsetof(efi_memory_attribute_protocol_64_t, clear_memory_attributes) == 16);

struct efi_memory_attribute_protocol_32_t {
  u32 get_memory_attributes;
  u32 set_memory_attributes;
  u32 clear_memory_attributes;
};

// Types of the memory-space map, numbered apart from efi_memory_type: 2 is system memory here but
// EfiLoaderData there.
enum efi_gcd_memory_type : u32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
};

struct efi_gcd_memory_space_desc_64_t {
  u64 base_address;
  u64 length;
  u64 capabilities;
  u64 attributes;
  efi_gcd_memory_type gcd_memory_type;
  // Fills the gap before the 8-byte handles: 32 + 4 + 4 + 2 * 8 = 56 bytes.
  u32 pad;
  u64 image_handle;
  u64 device_handle;
};
static_assert(offsetof(efi_gcd_memory_space_desc_64_t, attributes) == 24);
static_assert(offsetof(efi_gcd_memory_space_desc_64_t, gcd_memory_type) == 32);
static_assert(sizeof(efi_gcd_memory_space_desc_64_t) == 56);

struct efi_gcd_memory_space_desc_32_t {
  u64 base_address;
  u64 length;
  u64 capabilities;
  u64 attributes;
  efi_gcd_memory_type gcd_memory_type;
  u32 image_handle;
  u32 device_handle;
  // Tail padding made explicit. Without it a 32-bit build would give 44 bytes, 4 short of the 48
  // that the firmware writes.
  u32 pad;
};
static_assert(offsetof(efi_gcd_memory_space_desc_32_t, gcd_memory_type) == 32);
static_assert(sizeof(efi_gcd_memory_space_desc_32_t) == 48);

// Found as a configuration table; its header's signature is "DXE_SERV".
struct efi_dxe_services_table_64_t {
  // Compare the header's signature with EFI_DXE_SERVICES_TABLE_SIGNATURE before calling through
  // the table.
  efi_table_hdr_t hdr;
  u64 add_memory_space;
  u64 allocate_memory_space;
  u64 free_memory_space;
  u64 remove_memory_space;
  // descriptor is untyped because its layout follows the firmware's width: 56 bytes from 64-bit
  // firmware, 48 from 32-bit.
  efi_status_t(EFIAPI *get_memory_space_descriptor)(efi_physical_addr_t base, void *descriptor);
  efi_status_t(EFIAPI *set_memory_space_attributes)(efi_physical_addr_t base, efi_u64_t length,
                                                    efi_u64_t attributes);
};
static_assert(offsetof(efi_dxe_services_table_64_t, get_memory_space_descriptor) == 24 + 8 * 4);
static_assert(offsetof(efi_dxe_services_table_64_t, set_memory_space_attributes) == 24 + 8 * 5);

struct efi_dxe_services_table_32_t {
  efi_table_hdr_t hdr;
  u32 add_memory_space;
  u32 allocate_memory_space;
  u32 free_memory_space;
  u32 remove_memory_space;
  // Follows the 24-byte header and four 4-byte slots, at offset 40; the 64-bit form has it at 56.
  u32 get_memory_space_descriptor;
  u32 set_memory_space_attributes;
};
static_assert(offsetof(efi_dxe_services_table_32_t, set_memory_space_attributes) == 24 + 4 * 5);

// Its one member lets the firmware hand over unaccepted memory as such.
struct efi_memory_acceptance_protocol_64_t {
  // Has to be called before boot services are exited, as the protocol can't be used after that.
  efi_status_t(EFIAPI *allow_unaccepted_memory)(void *self);
};

struct efi_memory_acceptance_protocol_32_t {
  u32 allow_unaccepted_memory;
};

}  // namespace orvex
