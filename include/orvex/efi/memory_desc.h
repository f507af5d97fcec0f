#pragma once
// A firmware memory descriptor; the same layout in both widths. The firmware
// places descriptors desc_size bytes apart, which may exceed this record.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

struct efi_memory_desc_t {
  u32 type;
  u32 pad;
  u64 phys_addr;
  u64 virt_addr;
  u64 num_pages;
  u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(offsetof(efi_memory_desc_t, virt_addr) == 16);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(offsetof(efi_memory_desc_t, attribute) == 32);

inline constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

}  // namespace orvex
