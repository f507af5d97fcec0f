#pragma once
// GUIDs of configuration tables that have no record of their own here;
// protocols and tables with records carry their GUIDs beside them.
#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_MEMORY_MAP_TABLE_GUID =
    efi_guid(0x800f683f, 0xd08b, 0x423a, 0xa293, 0x965c'3c6f'e2b4);

}  // namespace orvex
