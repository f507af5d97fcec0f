#pragma once
// Leaving real mode: A20, the interrupt controllers, the descriptor tables
// and the jump to the 32-bit entry.
#include "orvex/types.h"

namespace orvex {

void port80_pause();
int kbc_wait_input_clear();
u32 a20_wraparound_probe(u32 rounds);
int a20_open_gate();
[[noreturn]] void pm_switch_prepare();

}  // namespace orvex
