/*
 * Asks the firmware's SMBIOS protocol for a record and finds a numbered string in the set stored
 * behind it.
 */
#include "drivers/firmware/efi/stub/smbios.h"

#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"

namespace orvex {

const smbios_record_header *efi_smbios_find_record(u8 type) {
  void *smbios = nullptr;
  if (efi_bs_call(locate_protocol, &EFI_SMBIOS_PROTOCOL_GUID, nullptr, &smbios) != EFI_SUCCESS || smbios == nullptr)
    return nullptr;
  u16 handle = EFI_SMBIOS_HANDLE_PI_RESERVED;
  void *record = nullptr;
  if (efi_call_proto(efi_smbios_protocol, smbios, get_next, &handle, &type, &record, nullptr) != EFI_SUCCESS)
    return nullptr;
  return static_cast<const smbios_record_header *>(record);
}

const char *efi_smbios_string_by_number(const smbios_record_header *record, const u8 *number) {
  if (record == nullptr || *number == 0)
    return nullptr;
  // The strings begin right behind the formatted part, whose byte count is length, and each ends
  // in a NUL.
  const char *s = reinterpret_cast<const char *>(record) + record->length;
  // Number 1 skips nothing; number 3 steps over two strings.
  for (u32 i = 1; i < *number; i++) {
    if (*s == '\0')
      return nullptr;
    s += strlen(s) + 1;
  }
  return s;
}

}  // namespace orvex
