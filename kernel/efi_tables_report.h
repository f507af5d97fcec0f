#pragma once
// The firmware configuration tables the UEFI road hands over through
// efi_info, one report line each.
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"

namespace orvex::kernel {

// Most tables reported; a firmware has a few dozen at most.
inline constexpr u32 efi_tables_report_max = 64;

// "KP efi.table.<i> guid=<text form> addr=<hex>" for each table, when the
// record names a firmware system table the kernel proper can read; an
// unaccepted-memory table also gets its "KP unaccepted" line.
void report_efi_tables(const boot_params *bp);

// The address of the first table with guid, or 0.
u64 find_efi_table(const boot_params *bp, const efi_guid_t &guid);

}  // namespace orvex::kernel
