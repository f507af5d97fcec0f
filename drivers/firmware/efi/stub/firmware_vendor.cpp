/*
 * Compares the system table's vendor text byte for byte with the caller's UTF-16 units; a null
 * vendor never matches.
 */
#include "drivers/firmware/efi/stub/firmware_vendor.h"

#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"

namespace orvex {

bool efi_firmware_vendor_matches(const efi_char16_t *units, size_t bytes) {
  const u64 vendor = efi_table_attr(efi_system_table, efi_system_table, fw_vendor);
  return vendor != 0 && memcmp(efi_pointer(vendor), units, bytes) == 0;
}

}  // namespace orvex
