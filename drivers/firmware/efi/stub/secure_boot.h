#pragma once
// Firmware variables and the Secure Boot state read from them.
#include "drivers/firmware/efi/stub/optional_steps.h"

namespace orvex {

// GetVariable in the firmware's width; size is the buffer size in and the
// variable's size out.
efi_status_t efi_read_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attributes,
                               u64 *size, void *data);

}  // namespace orvex
