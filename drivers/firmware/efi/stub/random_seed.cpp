// The firmware's RNG, and the seed table handed to the kernel proper.
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/random.h"
#include "orvex/efi/rng.h"

namespace orvex {

namespace {

// Null on failure, with the reason left in *status for the caller to pass on.
void *locate_rng(efi_status_t *status) {
  void *rng = nullptr;
  *status = efi_bs_call(locate_protocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
  return *status == EFI_SUCCESS ? rng : nullptr;
}

// Seed bytes must not linger in memory that is given back.
void wipe(void *p, u64 n) {
  // volatile keeps the compiler from dropping these stores as dead just before the memory is
  // freed.
  volatile u8 *b = static_cast<volatile u8 *>(p);
  for (u64 i = 0; i < n; i++)
    b[i] = 0;
}

}  // namespace

// Looks the protocol up on each call; if it is missing, the lookup's status is returned and buffer
// is not written.
efi_status_t efi_rng_fill(u64 size, void *buffer) {
  efi_status_t status;
  void *rng = locate_rng(&status);
  if (rng == nullptr)
    return status;
  return efi_call_proto(efi_rng_protocol, rng, get_rng, nullptr, size, static_cast<u8 *>(buffer));
}

// Gathers the sources into one block in the order RNG, variable, earlier table, with offset
// counting the bytes really obtained. An earlier table is given up only once its replacement is
// installed.
efi_status_t efi_install_random_seed() {
  efi_status_t status;
  void *rng = locate_rng(&status);
  // Kept because status is reused below.
  const efi_status_t locate_status = status;

  // With a size of zero the call only reports the size needed; a missing variable leaves it at 0.
  efi_uintn_t variable_size = 0;
  efi_rt_call(get_variable, efi_random_seed_variable.units, &ORVEX_EFI_RANDOM_SEED_GUID, nullptr,
              &variable_size, nullptr);
  if (rng == nullptr && variable_size == 0)
    return locate_status;

  auto *earlier = static_cast<orvex_efi_random_seed *>(efi_find_config_table(ORVEX_EFI_RANDOM_SEED_GUID));
  const u32 merged = earlier != nullptr && earlier->size <= efi_random_seed_merge_max ? earlier->size : 0;
  // Separate from merged: an earlier table of size 0 adds no bytes but is still freed after the
  // install.
  const bool merging = earlier != nullptr && earlier->size <= efi_random_seed_merge_max;

  // A variable size near 2^64 must not wrap the sum into a small block.
  const u64 rng_bytes = rng != nullptr ? efi_random_seed_rng_bytes : 0;
  u64 total;
  void *block = nullptr;
  // Set beforehand so that an overflowing sum takes the same path as a failed allocation.
  status = EFI_OUT_OF_RESOURCES;
  if (!__builtin_add_overflow(sizeof(orvex_efi_random_seed) + rng_bytes + merged, variable_size, &total))
    status = efi_bs_call(allocate_pool, EfiACPIReclaimMemory, total, &block);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
    if (earlier != nullptr)
      efi_printk(EFI_WARN "WARNING: Retaining bootloader-supplied seed only");
    return status;
  }
  auto *seed = static_cast<orvex_efi_random_seed *>(block);

  u64 offset = 0;
  if (rng != nullptr) {
    status = efi_call_proto(efi_rng_protocol, rng, get_rng, &EFI_RNG_ALGORITHM_RAW,
                            efi_random_seed_rng_bytes, seed->bits);
    // Only a missing raw algorithm falls back to the default one; after another error offset stays
    // 0 and the next source starts at the front.
    if (status == EFI_UNSUPPORTED)
      status = efi_call_proto(efi_rng_protocol, rng, get_rng, nullptr, efi_random_seed_rng_bytes,
                              seed->bits);
    if (status == EFI_SUCCESS)
      offset = efi_random_seed_rng_bytes;
  }

  if (variable_size > 0) {
    efi_uintn_t read_size = variable_size;
    status = efi_rt_call(get_variable, efi_random_seed_variable.units, &ORVEX_EFI_RANDOM_SEED_GUID,
                         nullptr, &read_size, seed->bits + offset);
    // The bytes count only if the variable was also deleted, since otherwise the next boot could
    // use the same seed again.
    if (status == EFI_SUCCESS)
      status = efi_rt_call(set_variable, efi_random_seed_variable.units, &ORVEX_EFI_RANDOM_SEED_GUID, 0u,
                           static_cast<efi_uintn_t>(0), nullptr);
    if (status == EFI_SUCCESS && read_size <= variable_size)
      offset += read_size;
    else
      wipe(seed->bits + offset, variable_size);
  }

  // An earlier table alone is no reason to install a new one.
  if (offset != 0) {
    if (merging) {
      memcpy(seed->bits + offset, earlier->bits, merged);
      offset += merged;
    }
    // Counts what was gathered, not what was allocated: 32 RNG bytes, 16 from the variable and 64
    // merged give 112, in a block of 116.
    seed->size = static_cast<u32>(offset);
    status = efi_bs_call(install_configuration_table, &ORVEX_EFI_RANDOM_SEED_GUID, seed);
    if (status == EFI_SUCCESS) {
      if (merging) {
        // Must follow the install, as until then the configuration table still points at this
        // memory.
        wipe(earlier->bits, merged);
        efi_bs_call(free_pool, earlier);
      }
      return EFI_SUCCESS;
    }
  }

  // The block may already hold seed bytes, so all of it is cleared before it is freed.
  wipe(seed, total);
  efi_bs_call(free_pool, seed);
  efi_printk(EFI_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  if (earlier != nullptr)
    efi_printk(EFI_WARN "WARNING: Retaining bootloader-supplied seed only");
  return status;
}

}  // namespace orvex
