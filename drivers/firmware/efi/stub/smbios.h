#pragma once
// SMBIOS records as the firmware's SMBIOS protocol serves them.
#include "orvex/efi/apple.h"

namespace orvex {

// The first record of the type, or NULL.
const smbios_record_header *efi_smbios_find_record(u8 type);

// The string that the byte at `number` (inside the record) names, or NULL;
// strings count from 1, and 0 names none.
const char *efi_smbios_string_by_number(const smbios_record_header *record, const u8 *number);

}  // namespace orvex
