#pragma once
// The firmware configuration tables the UEFI road hands over through
// efi_info, one report line each.
#include "orvex/boot_params.h"

namespace orvex::kernel {

// Most tables reported; a firmware has a few dozen at most.
inline constexpr u32 efi_tables_report_max = 64;

// "KP efi.table.<i> guid=<text form> addr=<hex>" for each table, when the
// record names a firmware system table the kernel proper can read; an
// unaccepted-memory table also gets its "KP unaccepted" line.
void report_efi_tables(const boot_params *bp);

}  // namespace orvex::kernel
