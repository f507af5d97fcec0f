#pragma once
// The measurement log the UEFI road copied into a configuration table.
#include "orvex/boot_params.h"

namespace orvex::kernel {

// Bytes of log per "KP tpm.data" line.
inline constexpr u32 tpm_data_line_bytes = 96;

// "KP tpm log size=<hex> final_preboot=<hex> version=<dec> events=<dec>
// pcr9=<dec>", then the log as "KP tpm.data <hex>" lines; nothing without
// the table.
void report_tpm_log(const boot_params *bp);

}  // namespace orvex::kernel
