#pragma once
// Randomness from the firmware: the placement seed's firmware half, the
// random 2 MiB slot for the kernel proper, and the seed table left for the
// kernel proper.
#include "drivers/firmware/efi/stub/utf16_text.h"
#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t ORVEX_EFI_RANDOM_SEED_GUID =
    efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e5, 0x8aad'f180'f57b);
inline constexpr efi_guid_t EFI_RNG_ALGORITHM_RAW =
    efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb784, 0x7ffd'c4b6'8561);

// The configuration table: size bytes of seed follow.
struct orvex_efi_random_seed {
  u32 size;
  u8 bits[];
};
static_assert(sizeof(orvex_efi_random_seed) == 4);

inline constexpr u32 efi_random_seed_rng_bytes = 32;
// An earlier stage's table is merged only up to this size.
inline constexpr u32 efi_random_seed_merge_max = 512;

inline constexpr auto efi_random_seed_variable = efi_utf16("RandomSeed");

// size bytes from the RNG protocol's default algorithm into buffer.
efi_status_t efi_rng_fill(u64 size, void *buffer);

// Builds and installs orvex_efi_random_seed from the RNG, the "RandomSeed"
// variable (read, then deleted) and an earlier table. Optional: failures warn.
efi_status_t efi_install_random_seed();

// Allocates size bytes of memory_type at a slot of conventional memory
// chosen uniformly by random_seed: align-aligned, within [alloc_min,
// alloc_max], more-reliable memory preferred when it has a slot.
efi_status_t efi_alloc_random_slot(u64 size, u64 align, u64 *addr, u32 random_seed,
                                   u32 memory_type, u64 alloc_min, u64 alloc_max);

}  // namespace orvex
