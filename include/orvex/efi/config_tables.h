#pragma once
// GUIDs of configuration tables that have no record of their own here;
// protocols and tables with records carry their GUIDs beside them.
#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_MEMORY_MAP_TABLE_GUID =
    efi_guid(0x800f683f, 0xd08b, 0x423a, 0xa293, 0x965c'3c6f'e2b4);
// The ACPI root pointer: the 2.0 table's also reaches the XSDT.
inline constexpr efi_guid_t ACPI_20_TABLE_GUID = efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080'c73c'8881);
inline constexpr efi_guid_t ACPI_TABLE_GUID = efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a16, 0x0090'273f'c14d);

}  // namespace orvex
