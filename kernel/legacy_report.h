#pragma once
// What the legacy road's real-mode setup adds to boot_params, one report line
// each: memory sizes, disks, MBR signatures, the screen, IST and the loader.
#include "orvex/boot_params.h"

namespace orvex::kernel {

void report_legacy(const boot_params *bp);

}  // namespace orvex::kernel
