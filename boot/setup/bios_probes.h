#pragma once
// What the setup learns from the BIOS for boot_params: the memory map and
// sizes, keyboard flags, the IST record and the disks.
#include "orvex/types.h"

namespace orvex {

void bios_mode_hint();
void memory_map_collect();
void keyboard_collect();
void ist_collect();
void edd_disk_survey();

}  // namespace orvex
