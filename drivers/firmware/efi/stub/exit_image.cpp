#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/stub_entry.h"
#include "orvex/x86_insn.h"

namespace orvex {

void efi_exit_image(efi_handle_t handle, efi_status_t status) {
  const efi_status_t handed = efi_is_64bit() ? status : efi_fold_status_32(status);
  efi_bs_call(exit, handle, handed, static_cast<efi_uintn_t>(0), nullptr);
  boot_halt_forever_cli();
}

void efi_decompress_error(const char *message) {
  efi_printk(EFI_WARN "WARNING: Decompression failed: %s\n", message);
}

// The placed kernel is unusable and the area may be half written: nothing is
// left to return to.
void efi_decompress_fatal(const char *message) {
  // Some of the unpacker's messages end in a line break of their own.
  size_t length = strlen(message);
  if (length > 0 && message[length - 1] == '\n')
    --length;
  efi_printk(EFI_ERR "ERROR: %.*s\n", static_cast<int>(length), message);
  boot_halt_forever();
}

}  // namespace orvex
