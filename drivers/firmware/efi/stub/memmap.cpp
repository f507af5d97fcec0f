/*
 * Reads the firmware's memory map into one pool block, a fixed record followed by the descriptors.
 * A probe without a buffer learns the sizes, the block is allocated with room to spare, and a
 * second call fills it. Failures undo the earlier steps, and *map is set only at the end.
 */
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/efi/config_tables.h"

namespace orvex {

efi_status_t efi_fetch_memory_map(efi_memmap_buffer **map, bool install) {
  const efi_memory_type type = install ? EfiACPIReclaimMemory : EfiLoaderData;
  efi_uintn_t size = 0;
  efi_uintn_t key = 0;
  efi_uintn_t desc_size = 0;
  u32 desc_ver = 0;

  efi_status_t status = efi_bs_call(get_memory_map, &size, nullptr, &key, &desc_size, &desc_ver);
  if (status != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;

  // Sizes from the firmware that overflow the record cannot describe a map.
  u64 spare;
  // For example, a probe of 4800 bytes with 48-byte descriptors gives spare 384, capacity 5184 and
  // block 5224.
  u64 capacity;
  u64 block;
  if (__builtin_mul_overflow(desc_size, efi_memmap_spare_descriptors, &spare) ||
      __builtin_add_overflow(size, spare, &capacity) ||
      __builtin_add_overflow(capacity, sizeof(efi_memmap_buffer), &block))
    return EFI_LOAD_ERROR;

  void *record = nullptr;
  status = efi_bs_call(allocate_pool, type, block, &record);
  if (status != EFI_SUCCESS)
    return status;
  auto *m = static_cast<efi_memmap_buffer *>(record);

  if (install) {
    status = efi_bs_call(install_configuration_table, &EFI_MEMORY_MAP_TABLE_GUID, record);
    if (status != EFI_SUCCESS) {
      efi_bs_call(free_pool, record);
      return status;
    }
  }

  // map_size goes in as the capacity and comes back as the bytes written, while buff_size keeps
  // the capacity.
  m->map_size = capacity;
  m->buff_size = capacity;
  status = efi_bs_call(get_memory_map, &m->map_size,
                       reinterpret_cast<efi_memory_desc_t *>(efi_memmap_descriptors(m)),
                       &m->map_key, &m->desc_size, &m->desc_ver);
  if (status != EFI_SUCCESS) {
    // The table entry must go before the pool does, or it would point at freed memory.
    if (install)
      efi_bs_call(install_configuration_table, &EFI_MEMORY_MAP_TABLE_GUID, nullptr);
    efi_bs_call(free_pool, record);
    return status;
  }

  *map = m;
  return EFI_SUCCESS;
}

}  // namespace orvex
