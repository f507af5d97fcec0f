#pragma once
// Making code the stub placed executable (and read-only) on firmware that
// hands out non-executable pages.
#include "orvex/efi/efi_types.h"

namespace orvex {

// The firmware's memory attribute protocol and DXE services table, or null;
// found by the main flow.
extern void *efi_memattr_protocol;
extern void *efi_dxe_services_table;
void efi_protect_reset();  // neither found yet

// [start, start + size) rounded out to pages: read-only and executable
// through the memory attribute protocol (whose failures are returned), else
// unprotected through the DXE memory-space services (failures only warn),
// else nothing.
efi_status_t efi_protect_range_rx(u64 start, u64 size);

}  // namespace orvex
