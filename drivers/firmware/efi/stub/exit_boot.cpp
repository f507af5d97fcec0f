/*
 * Leaves boot services and turns the final memory map into the e820 table. A first map is read
 * just to size the allocations, since nothing can be allocated later; it is freed before the final
 * one is read. The callback then stores the final map in efi_info, where the conversion finds it,
 * so that buffer must stay allocated.
 */
#include "drivers/firmware/efi/stub/exit_boot.h"

#include "boot/coco/stub_coco_steps.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/options.h"
#include "orvex/efi/config_tables.h"

namespace orvex {

namespace {

constexpr u32 e820_entry_size = sizeof(boot_e820_entry);

}  // namespace

// Three descriptors over the threshold need one setup_data header plus three entries. At or below
// it, 0 means that no block is needed.
u64 efi_e820_extension_size(u64 count) {
  if (count <= efi_e820_extension_threshold)
    return 0;
  return sizeof(setup_data) + (count - efi_e820_extension_threshold) * e820_entry_size;
}

// Runs again if the first exit attempt finds a stale map, so it only writes fields and must not
// allocate or free.
efi_status_t efi_fill_efi_info(efi_memmap_buffer *map, void *priv) {
  efi_info *ei = static_cast<efi_exit_boot_priv *>(priv)->efi;
  ei->efi_loader_signature = efi_is_64bit() ? efi_loader_signature_64 : efi_loader_signature_32;
  efi_info_set_systab(ei, efi_system_table);
  ei->efi_memdesc_size = static_cast<u32>(map->desc_size);
  ei->efi_memdesc_version = map->desc_ver;
  efi_info_set_memmap(ei, reinterpret_cast<uintptr_t>(efi_memmap_descriptors(map)));
  ei->efi_memmap_size = static_cast<u32>(map->map_size);
  return EFI_SUCCESS;
}

efi_status_t efi_exit_boot_with_retry(efi_handle_t handle, void *priv,
                                      efi_exit_boot_callback callback) {
  // Done before the map is read, so that any change it makes to memory is in that map.
  if (efi_opt_disable_pci_dma)
    efi_disable_early_pci_dma();

  efi_memmap_buffer *map = nullptr;
  efi_status_t status = efi_fetch_memory_map(&map, true);
  if (status != EFI_SUCCESS)
    return status;

  status = callback(map, priv);
  if (status != EFI_SUCCESS) {
    efi_bs_call(install_configuration_table, &EFI_MEMORY_MAP_TABLE_GUID, nullptr);
    efi_bs_call(free_pool, map);
    return status;
  }

  status = efi_bs_call(exit_boot_services, handle, static_cast<efi_uintn_t>(map->map_key));
  // Success returns here too; only a stale map key leads to the second attempt.
  if (status != EFI_INVALID_PARAMETER)
    return status;

  // The map changed since it was read. Only GetMemoryMap may be called
  // between the two attempts: nothing is allocated or freed.
  map->map_size = map->buff_size;
  status = efi_bs_call(get_memory_map, &map->map_size,
                       reinterpret_cast<efi_memory_desc_t *>(efi_memmap_descriptors(map)),
                       &map->map_key, &map->desc_size, &map->desc_ver);
  if (status != EFI_SUCCESS)
    return status;
  // efi_info must be refilled, because the map size and descriptor size may differ from the first
  // read.
  status = callback(map, priv);
  if (status != EFI_SUCCESS)
    return status;
  return efi_bs_call(exit_boot_services, handle, static_cast<efi_uintn_t>(map->map_key));
}

// left tells the caller whether boot services are gone; it is true even when the conversion then
// fails.
efi_status_t exit_boot(efi_handle_t handle, boot_params *bp, bool *left) {
  *left = false;
  efi_exit_boot_priv priv{bp, &bp->efi_info};

  efi_memmap_buffer *probe = nullptr;
  efi_status_t status = efi_fetch_memory_map(&probe, false);
  if (status != EFI_SUCCESS)
    return status;

  const u32 count = static_cast<u32>(efi_memmap_entries(probe));
  const u64 extension_size = efi_e820_extension_size(count);
  void *extension = nullptr;
  if (extension_size != 0) {
    status = efi_bs_call(allocate_pool, EfiLoaderData, extension_size, &extension);
    if (status != EFI_SUCCESS) {
      efi_bs_call(free_pool, probe);
      return status;
    }
  }

  status = efi_setup_unaccepted_table(count, probe);
  efi_bs_call(free_pool, probe);
  if (status != EFI_SUCCESS)
    return status;

  status = efi_exit_boot_with_retry(handle, &priv, efi_fill_efi_info);
  if (status != EFI_SUCCESS)
    return status;

  // Boot services are gone: from here on only boot_params and the extension
  // are written.
  *left = true;
  bp->alt_mem_k = efi_alt_mem_k;
  return efi_convert_memmap_to_e820(bp, static_cast<setup_data *>(extension), extension_size);
}

}  // namespace orvex
