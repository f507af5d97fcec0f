/*
 * Loads the initial ramdisk and publishes its address and size to the kernel as a configuration
 * table. A LoadFile2 provider registered under the initrd device path is asked first, and files
 * named on the command line are used only when there is no such provider. Either way a ramdisk
 * record carries the pages to publish, which frees them if it fails.
 */
#include "drivers/firmware/efi/stub/initrd.h"

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/measure.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "orvex/efi/file_loading.h"

namespace orvex {

// A vendor media node followed by the end node. find_provider searches for a handle with exactly
// this path.
const efi_initrd_dev_path efi_initrd_media_device_path = {
    {{EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, sizeof(efi_vendor_dev_path)}, ORVEX_EFI_INITRD_MEDIA_GUID},
    {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, sizeof(efi_generic_dev_path)},
};

namespace {

struct ramdisk {
  u64 base;
  u64 size;       // what the provider loaded
  u64 allocated;  // what to free: the firmware may rewrite size
};

efi_status_t fail(efi_status_t status) {
  efi_printk(EFI_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

// Finds the provider; EFI_NOT_FOUND (or another locate status) when none.
efi_status_t find_provider(void **protocol, void **remaining) {
  // LocateDevicePath advances this local pointer, not the constant it points at, and the rest of
  // the path is what LoadFile expects later.
  void *path = const_cast<efi_initrd_dev_path *>(&efi_initrd_media_device_path);
  efi_handle_t handle = nullptr;
  efi_status_t status = efi_bs_call(locate_device_path, &EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (status != EFI_SUCCESS)
    return status;
  *remaining = path;
  return efi_bs_call(handle_protocol, handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, protocol);
}

// A provider that exists but misbehaves is a hard failure: no fallback.
efi_status_t load_from_provider(void *protocol, void *remaining, u64 hard_limit, ramdisk *rd) {
  efi_uintn_t size = 0;
  // The call with no buffer only asks for the size. Any answer but EFI_BUFFER_TOO_SMALL, success
  // included, breaks that protocol.
  efi_status_t status = efi_call_proto(efi_load_file2_protocol, protocol, load_file, remaining, false,
                                       &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  // Kept apart because the second call may change size, while the pages must be freed by the count
  // they were allocated with.
  const u64 wanted = size;
  u64 base = 0;
  status = efi_allocate_pages_below(wanted, &base, hard_limit);
  if (status != EFI_SUCCESS)
    return status;
  status = efi_call_proto(efi_load_file2_protocol, protocol, load_file, remaining, false, &size,
                          efi_pointer(base));
  // More data than the buffer held cannot have landed in it.
  if (status != EFI_SUCCESS || size > wanted) {
    efi_free_pages(wanted, base);
    return EFI_LOAD_ERROR;
  }
  *rd = {base, size, wanted};
  efi_printk(EFI_INFO "Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n");
  // Measuring is optional: a failure only omits the message, and an empty initrd is not measured.
  if (size != 0 && efi_measure_tagged_data(base, size, efi_measured_event_initrd) == EFI_SUCCESS)
    efi_printk(EFI_INFO "Measured initrd data into PCR 9\n");
  return EFI_SUCCESS;
}

// Takes over the pages: each failure path frees them, so the caller must not free them again.
efi_status_t publish(const ramdisk &rd, orvex_efi_initrd **table) {
  void *block = nullptr;
  efi_status_t status = efi_bs_call(allocate_pool, EfiLoaderData,
                                    static_cast<efi_uintn_t>(sizeof(orvex_efi_initrd)), &block);
  if (status != EFI_SUCCESS) {
    efi_free_pages(rd.allocated, rd.base);
    return status;
  }
  auto *record = static_cast<orvex_efi_initrd *>(block);
  record->base = rd.base;
  record->size = rd.size;
  // The firmware keeps the pointer and not a copy, so after success the block must stay allocated.
  status = efi_bs_call(install_configuration_table, &ORVEX_EFI_INITRD_MEDIA_GUID, block);
  if (status != EFI_SUCCESS) {
    efi_bs_call(free_pool, block);
    efi_free_pages(rd.allocated, rd.base);
    return status;
  }
  if (table != nullptr)
    *table = record;
  return EFI_SUCCESS;
}

}  // namespace

efi_status_t efi_load_and_publish_initrd(const void *loaded_image, u64 soft_limit, u64 hard_limit,
                                         orvex_efi_initrd **table) {
  if (efi_opt_noinitrd)
    return EFI_SUCCESS;

  ramdisk rd{};
  void *protocol = nullptr;
  void *remaining = nullptr;
  efi_status_t status = find_provider(&protocol, &remaining);
  if (status == EFI_SUCCESS) {
    status = load_from_provider(protocol, remaining, hard_limit, &rd);
    if (status != EFI_SUCCESS)
      return fail(status);
  } else {
    // Only a missing provider leads to the command line; other lookup errors are final.
    if (status != EFI_NOT_FOUND)
      return fail(status);
    if (loaded_image == nullptr)
      return EFI_SUCCESS;
    status = efi_load_files_from_cmdline(loaded_image, efi_initrd_option.units, efi_initrd_option_size,
                                         soft_limit, hard_limit, &rd.base, &rd.size);
    // No file named, or nothing but empty ones, is an ordinary boot without an initrd, so no table
    // is installed.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
      return EFI_SUCCESS;
    if (status != EFI_SUCCESS)
      return fail(status);
    // The loader does not report its allocated size, but grow allocates only when the page count
    // rises, so the data size rounds up to the same pages.
    rd.allocated = rd.size;
    efi_printk(EFI_INFO "Loaded initrd from command line option\n");
  }

  status = publish(rd, table);
  if (status != EFI_SUCCESS)
    return fail(status);
  return EFI_SUCCESS;
}

}  // namespace orvex
