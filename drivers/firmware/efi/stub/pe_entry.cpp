/*
 * Builds a boot_params from nothing for an image the firmware started directly, then hands control
 * to the common stub entry. The system table is stored first, since the signature check reads
 * through it. The loaded image is looked up next, because the command line is taken from its load
 * options.
 */
#include "drivers/firmware/efi/stub/pe_entry.h"

#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/load_options.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/stub_entry.h"
#include "orvex/efi/loaded_image.h"

namespace orvex {

void *efi_loaded_image;

void efi_pe_entry_reset() { efi_loaded_image = nullptr; }

efi_status_t efi_pe_entry(efi_handle_t handle, u64 system_table) {
  efi_system_table = system_table;
  if (efi_table_attr(efi_system_table, efi_system_table, hdr.signature) != EFI_SYSTEM_TABLE_SIGNATURE)
    return EFI_INVALID_PARAMETER;

  efi_status_t status =
      efi_bs_call(handle_protocol, handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &efi_loaded_image);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    efi_exit_image(handle, status);
  }

  u64 page = 0;
  // The limit is the highest 64-bit address, so it rules out no page.
  status = efi_allocate_pages_below(boot_params_size, &page, efi_boot_params_max);
  if (status != EFI_SUCCESS)
    efi_exit_image(handle, status);

  auto *bp = static_cast<boot_params *>(efi_pointer(page));
  // Must precede the header writes, which it would erase; whatever is not set below reaches
  // efi_stub_entry as 0.
  memset(bp, 0, boot_params_size);
  bp->hdr.type_of_loader = efi_type_of_loader;
  bp->hdr.root_flags = setup_root_flags_readonly;
  bp->hdr.vid_mode = setup_vid_mode_normal;
  bp->hdr.initrd_addr_max = setup_initrd_addr_max;

  int length = 0;
  char *cmdline = efi_load_options_to_cmdline(efi_loaded_image, &length);
  // The pages go back before the exit, as nothing after it runs to release them.
  if (cmdline == nullptr) {
    efi_free_pages(boot_params_size, page);
    efi_exit_image(handle, EFI_OUT_OF_RESOURCES);
  }
  boot_params_set_cmd_line_ptr(bp, reinterpret_cast<uintptr_t>(cmdline));

  efi_stub_entry(handle, system_table, bp);
}

}  // namespace orvex
