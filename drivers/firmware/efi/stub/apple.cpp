// Apple firmware: its device properties for the kernel proper and, on the
// models that need it, the OS identity that keeps all their devices powered.
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/setup_data_list.h"
#include "drivers/firmware/efi/stub/smbios.h"

namespace orvex {

namespace {

// Fetches the firmware's device properties and appends them to boot_params as a setup_data node,
// then, on 64-bit firmware only, reports an OS identity on the listed models. Both steps are
// optional: a missing protocol or a failed call at most prints a message, and control returns to
// the caller normally.
constexpr u32 model_slot = 15;
// Each name is 14 characters plus the terminator, which fills model_slot exactly; a longer name
// needs a larger slot.
constexpr char efi_apple_set_os_models[][model_slot] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};
constexpr char os_vendor[] = "Apple Inc.";
constexpr char os_version[] = "Mac OS X 10.9";
// A blob that keeps growing between calls is not chased for ever.
constexpr u32 properties_attempts = 4;

void copy_properties(boot_params *bp) {
  void *protocol = nullptr;
  if (efi_bs_call(locate_protocol, &APPLE_PROPERTIES_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS ||
      protocol == nullptr)
    return;
  if (efi_table_attr(apple_properties_protocol, protocol, version) != apple_properties_version) {
    efi_printk(EFI_ERR "ERROR: Unsupported properties proto version\n");
    return;
  }
  u32 size = 0;
  // With no buffer and size 0, the call only reports the bytes needed; a size still 0 means there
  // is nothing to copy.
  efi_call_proto(apple_properties_protocol, protocol, get_all, nullptr, &size);
  for (u32 attempt = 0; size != 0 && attempt < properties_attempts; attempt++) {
    void *block = nullptr;
    if (efi_bs_call(allocate_pool, EfiLoaderData, static_cast<u64>(size) + sizeof(setup_data), &block) !=
        EFI_SUCCESS) {
      efi_printk(EFI_ERR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    auto *node = static_cast<setup_data *>(block);
    // The firmware overwrites copied, so size keeps the capacity to check against. If 100 bytes
    // were offered and 140 are needed, the block is freed and the next attempt allocates for 140.
    u32 copied = size;
    const efi_status_t status = efi_call_proto(apple_properties_protocol, protocol, get_all, node->data, &copied);
    // Only a whole copy that fits the block is handed over.
    if (status == EFI_SUCCESS && copied <= size) {
      node->type = SETUP_APPLE_PROPERTIES;
      node->len = copied;
      // Once appended, the block belongs to the list, so it is freed only if the append fails.
      if (!efi_setup_data_append(bp, node))
        efi_bs_call(free_pool, block);
      return;
    }
    efi_bs_call(free_pool, block);
    if (status != EFI_BUFFER_TOO_SMALL)
      return;
    size = copied;
  }
}

bool needs_set_os() {
  const smbios_record_header *record = efi_smbios_find_record(smbios_type_system_information);
  if (record == nullptr)
    return false;
  const u8 *number = reinterpret_cast<const u8 *>(record) + smbios_system_product_name_at;
  const char *product = efi_smbios_string_by_number(record, number);
  if (product == nullptr)
    return false;
  // The whole product string has to match, so a model not listed here gets no identity.
  for (const char *model : efi_apple_set_os_models)
    if (strcmp(product, model) == 0)
      return true;
  return false;
}

void set_os() {
  if (!needs_set_os())
    return;
  void *protocol = nullptr;
  if (efi_bs_call(locate_protocol, &APPLE_SET_OS_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS ||
      protocol == nullptr)
    return;
  // With version 0 neither string is set, with version 1 only the OS version, and with later ones
  // the vendor first as well.
  const u64 version = efi_table_attr(apple_set_os_protocol, protocol, version);
  if (version > 1 && efi_call_table(apple_set_os_protocol, protocol, set_os_vendor, os_vendor) != EFI_SUCCESS)
    efi_printk(EFI_ERR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version != 0 && efi_call_table(apple_set_os_protocol, protocol, set_os_version, os_version) != EFI_SUCCESS)
    efi_printk(EFI_ERR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

void efi_apple_quirks(boot_params *bp) {
  copy_properties(bp);
  if (efi_is_64bit())
    set_os();
}

}  // namespace orvex
