#pragma once
// Vendor GUIDs of the firmware variables the stub reads.
#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_GLOBAL_VARIABLE_GUID =
    efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa0d, 0x00e0'9803'2b8c);
// The vendor under which an outside loader keeps its own Secure Boot state.
inline constexpr efi_guid_t EFI_LOADER_SB_STATE_GUID =
    efi_guid(0x605dab50, 0xe046, 0x4300, 0xabb6, 0x3dd8'10dd'8b23);

}  // namespace orvex
