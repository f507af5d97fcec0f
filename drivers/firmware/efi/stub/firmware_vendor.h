#pragma once
// Which firmware the stub runs on, by the system table's vendor text.
#include <stddef.h>

#include "drivers/firmware/efi/stub/utf16_text.h"
#include "orvex/efi/efi_types.h"

namespace orvex {

// The vendor text is exactly these units (the NUL included).
bool efi_firmware_vendor_matches(const efi_char16_t *units, size_t bytes);

template <size_t N>
bool efi_firmware_vendor_is(const efi_utf16_text<N> &vendor) {
  return efi_firmware_vendor_matches(vendor.units, sizeof(vendor.units));
}

}  // namespace orvex
