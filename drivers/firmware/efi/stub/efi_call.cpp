#include "drivers/firmware/efi/stub/efi_call.h"

namespace orvex {

// Initialised data: the 32-bit entries clear it before the image's own
// uninitialised data is set up, and the legacy road reads it as 1.
u8 efi_firmware_is_64bit = 1;
// Initialised data too: the 32-bit handover entry fills it after clearing the
// uninitialised data, and the legacy road must read it as all zero.
__attribute__((section(".data"))) efi_mixed_save efi_mixed_save_area = {};
u64 efi_system_table;

}  // namespace orvex
