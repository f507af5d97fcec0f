#include "drivers/firmware/efi/stub/efi_call.h"

namespace orvex {

// Initialised data: the 32-bit entries clear it before the image's own
// uninitialised data is set up, and the legacy road reads it as 1.
u8 efi_firmware_is_64bit = 1;
u64 efi_system_table;

}  // namespace orvex
