/*
 * Searches the firmware's configuration tables in order and returns the address stored with the
 * first matching GUID, or null if none matches.
 */
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"

namespace orvex {

void *efi_find_config_table(efi_guid_t guid) {
  const u64 count = efi_table_attr(efi_system_table, efi_system_table, nr_tables);
  const u64 tables = efi_table_attr(efi_system_table, efi_system_table, tables);
  for (u64 i = 0; i < count; i++) {
    // The entry type sets the stride, so the wrong layout would misread the GUIDs.
    if (efi_is_64bit()) {
      const auto *entry = efi_at<efi_config_table_64_t>(tables) + i;
      if (bcmp(&entry->guid, &guid, sizeof(guid)) == 0)
        return efi_pointer(entry->table);
    } else {
      const auto *entry = efi_at<efi_config_table_32_t>(tables) + i;
      if (bcmp(&entry->guid, &guid, sizeof(guid)) == 0)
        return efi_pointer(entry->table);
    }
  }
  return nullptr;
}

}  // namespace orvex
