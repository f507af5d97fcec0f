// The Secure Boot state handed to the kernel proper in boot_params.secure_boot.
#include "drivers/firmware/efi/stub/secure_boot.h"

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/utf16_text.h"
#include "orvex/efi/variables.h"

namespace orvex {

namespace {

constexpr auto secure_boot_name = efi_utf16("SecureBoot");
constexpr auto setup_mode_name = efi_utf16("SetupMode");
constexpr auto loader_state_name = efi_utf16("MokSBStateRT");

// One byte, the only size these variables have.
efi_status_t read_byte(const efi_char16_t *name, const efi_guid_t &vendor, u32 *attributes, u8 *value) {
  u64 size = sizeof *value;
  return efi_read_variable(name, &vendor, attributes, &size, value);
}

}  // namespace

efi_status_t efi_read_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attributes,
                               u64 *size, void *data) {
  efi_uintn_t n = *size;
  const efi_status_t status = efi_rt_call(get_variable, name, vendor, attributes, &n, data);
  *size = n;
  return status;
}

efi_secureboot_mode efi_query_secureboot_mode() {
  u8 secure_boot = 0;
  const efi_status_t status = read_byte(secure_boot_name.units, EFI_GLOBAL_VARIABLE_GUID, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND)
    return efi_secureboot_mode_disabled;
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return efi_secureboot_mode_unknown;
  }

  u8 setup_mode = 0;
  read_byte(setup_mode_name.units, EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1)
    return efi_secureboot_mode_disabled;

  // A loader may switch verification off for what it starts; it says so in a
  // volatile variable, which an OS cannot have planted across a reboot.
  u32 attributes = 0;
  u8 loader_state = 0;
  if (read_byte(loader_state_name.units, EFI_LOADER_SB_STATE_GUID, &attributes, &loader_state) == EFI_SUCCESS &&
      (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && loader_state == 1)
    return efi_secureboot_mode_disabled;

  efi_printk(EFI_INFO "UEFI Secure Boot is enabled.\n");
  return efi_secureboot_mode_enabled;
}

}  // namespace orvex
