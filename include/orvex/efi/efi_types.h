#pragma once
// Basic firmware types, statuses and memory constants, in their 64-bit forms.
// Records whose layout depends on the firmware's width come in an _64_t and an
// _32_t form in the headers beside this one.
#include "orvex/types.h"

// Firmware services use the UEFI x64 (Microsoft) calling convention.
#define EFIAPI __attribute__((ms_abi))

namespace orvex {

using efi_status_t = u64;
using efi_char16_t = u16;
using efi_handle_t = void *;
using efi_event_t = void *;
// UINTN as the stub sees it: 64 bits here, 32 bits inside 32-bit firmware, so
// outputs of this type get their high half cleared before a 32-bit call.
using efi_uintn_t = unsigned long;
// A 64-bit value in both widths (physical addresses, times, attributes): it
// takes two 32-bit argument slots on 32-bit firmware. A distinct type from
// efi_uintn_t so the call layer can tell the two apart.
using efi_u64_t = unsigned long long;
using efi_physical_addr_t = efi_u64_t;

// Only 64-bit code calls the firmware through these types; 32-bit code (the
// boot tests' loader) uses just the records made of fixed-width fields.
#if defined(__x86_64__)
static_assert(sizeof(efi_uintn_t) == 8 && sizeof(efi_u64_t) == 8);
#endif

struct efi_guid_t {
  u32 data1;
  u16 data2;
  u16 data3;
  u8 data4[8];
};
static_assert(sizeof(efi_guid_t) == 16);

// Spelled like the GUID's text form: aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.
constexpr efi_guid_t efi_guid(u32 a, u16 b, u16 c, u16 d, u64 e) {
  return efi_guid_t{a,
                    b,
                    c,
                    {static_cast<u8>(d >> 8), static_cast<u8>(d), static_cast<u8>(e >> 40),
                     static_cast<u8>(e >> 32), static_cast<u8>(e >> 24), static_cast<u8>(e >> 16),
                     static_cast<u8>(e >> 8), static_cast<u8>(e)}};
}

inline constexpr efi_status_t efi_error_bit = 0x8000'0000'0000'0000;
inline constexpr efi_status_t EFI_SUCCESS = 0;
inline constexpr efi_status_t EFI_LOAD_ERROR = efi_error_bit | 1;
inline constexpr efi_status_t EFI_INVALID_PARAMETER = efi_error_bit | 2;
inline constexpr efi_status_t EFI_UNSUPPORTED = efi_error_bit | 3;
inline constexpr efi_status_t EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
inline constexpr efi_status_t EFI_NOT_READY = efi_error_bit | 6;
inline constexpr efi_status_t EFI_DEVICE_ERROR = efi_error_bit | 7;
inline constexpr efi_status_t EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
inline constexpr efi_status_t EFI_NOT_FOUND = efi_error_bit | 14;
inline constexpr efi_status_t EFI_TIMEOUT = efi_error_bit | 18;

inline constexpr bool efi_is_error(efi_status_t status) {
  return (status & efi_error_bit) != 0;
}

// A status in the 32-bit form of IA-32 firmware: the error bit moves to bit 31.
constexpr u32 efi_status_32(efi_status_t status) {
  return static_cast<u32>(status) | (efi_is_error(status) ? 0x8000'0000u : 0u);
}

inline constexpr u64 EFI_PAGE_SIZE = 4096;
inline constexpr unsigned EFI_PAGE_SHIFT = 12;

// Pages needed for size bytes, without overflow near 2^64.
inline constexpr u64 efi_size_to_pages(u64 size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0);
}

enum efi_allocate_type : u32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

enum efi_memory_type : u32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
};

inline constexpr u64 EFI_MEMORY_WB = 0x8;
inline constexpr u64 EFI_MEMORY_XP = 0x4000;
inline constexpr u64 EFI_MEMORY_RO = 0x20000;
inline constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr u64 EFI_MEMORY_SP = 0x40000;

}  // namespace orvex
