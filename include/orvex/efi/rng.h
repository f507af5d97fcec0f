#pragma once
// The random-number protocol.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID =
    efi_guid(0x3152bca5, 0xeade, 0x433d, 0x862e, 0xc01c'dc29'1f44);

struct efi_rng_protocol_64_t {
  u64 get_info;
  // A null algorithm asks for the firmware's default.
  efi_status_t(EFIAPI *get_rng)(void *self, const efi_guid_t *algorithm, efi_uintn_t size,
                                u8 *buffer);
};
static_assert(offsetof(efi_rng_protocol_64_t, get_rng) == 8);

struct efi_rng_protocol_32_t {
  u32 get_info;
  u32 get_rng;
};
static_assert(offsetof(efi_rng_protocol_32_t, get_rng) == 4);

}  // namespace orvex
