#pragma once
// Read-only access to what the firmware left in boot_params.efi_info: its
// width, the system table and the configuration table with its vendor tables.
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"
#include "orvex/types.h"

namespace orvex {

enum efi_loader_kind : int {
  efi_loader_64 = 0,
  efi_loader_32 = 1,
  efi_loader_none = 2,
};

int efi_loader_type(const boot_params *bp);
u64 efi_system_table_address(const boot_params *bp);
// 0 with the configuration table's address and entry count, or -err::inval.
int efi_config_table_location(const boot_params *bp, u64 *table, u32 *count);
// The GUID's 16 bytes in memory order as two little-endian halves; returns the
// vendor table's address or 0.
u64 efi_find_table_by_guid(const boot_params *bp, u64 table, u32 count, u64 guid_low, u64 guid_high);

struct efi_guid_halves {
  u64 low;
  u64 high;
};
efi_guid_halves efi_guid_to_halves(const efi_guid_t &guid);

}  // namespace orvex
