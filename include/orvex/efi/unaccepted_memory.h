#pragma once
// The unaccepted-memory configuration table: one bit per unit_size bytes from
// phys_base, set while that unit is still to be accepted. The kernel proper
// reads the same table, found by its GUID.
#include <stddef.h>

#include "orvex/efi/efi_types.h"
#include "orvex/types.h"

namespace orvex {

inline constexpr efi_guid_t ORVEX_EFI_UNACCEPTED_TABLE_GUID =
    efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9ea9, 0xbcef'9812'0031);

struct efi_unaccepted_memory {
  u32 version;
  u32 unit_size;
  u64 phys_base;
  u64 size;  // bytes of bitmap
  u8 bitmap[];
};
static_assert(offsetof(efi_unaccepted_memory, unit_size) == 0x04);
static_assert(offsetof(efi_unaccepted_memory, phys_base) == 0x08);
static_assert(offsetof(efi_unaccepted_memory, size) == 0x10);
static_assert(offsetof(efi_unaccepted_memory, bitmap) == 0x18);
static_assert(sizeof(efi_unaccepted_memory) == 0x18);

inline constexpr u32 efi_unaccepted_version = 1;
// The unit of the tables the stub builds.
inline constexpr u32 efi_unaccepted_unit_size = 0x20'0000;

// Bit indices travel as 32-bit values through the bit-array routines.
inline constexpr u64 efi_unaccepted_max_bitmap_bytes = 0x7fff'ffff / 8;

// Bytes of memory the bitmap covers from phys_base.
constexpr u64 efi_unaccepted_coverage(const efi_unaccepted_memory &t) {
  return t.size * 8 * t.unit_size;
}

// Whether a version-1 table's arithmetic holds: a unit that is a non-zero power
// of two, a base on a unit boundary, bit numbers that fit the bit-array
// routines and a coverage that ends below 2^64.
constexpr bool efi_unaccepted_table_sane(const efi_unaccepted_memory &t) {
  if (t.unit_size == 0 || (t.unit_size & (t.unit_size - 1)) != 0)
    return false;
  if ((t.phys_base & (t.unit_size - 1)) != 0 || t.size > efi_unaccepted_max_bitmap_bytes)
    return false;
  return efi_unaccepted_coverage(t) <= ~0ull - t.phys_base;
}

}  // namespace orvex
