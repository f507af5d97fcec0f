#pragma once
// The unaccepted-memory table the boot image left, as one report line.
#include "kernel/report_line.h"
#include "orvex/efi/unaccepted_memory.h"

namespace orvex::kernel {

// "KP unaccepted version=<dec> unit=<hex> base=<hex> size=<hex> set=<dec>",
// set being the units still to be accepted; the bitmap must be readable.
void report_unaccepted_table(const efi_unaccepted_memory *table, report_sink sink);

}  // namespace orvex::kernel
