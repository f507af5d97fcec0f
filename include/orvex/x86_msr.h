#pragma once
// Model-specific register numbers and the bits of them the programs touch.
// Assembly reads them through the generated orvex/x86_facts_asm.h.
#include "orvex/types.h"

namespace orvex {

inline constexpr u32 x86_msr_misc_enable = 0x1A0;
inline constexpr u32 x86_msr_efer = 0xC000'0080;
inline constexpr u32 x86_msr_gs_base = 0xC000'0101;

// IA32_MISC_ENABLE: XD (no-execute) disabled by the firmware.
inline constexpr unsigned x86_misc_enable_xd_disable_bit = 34;

}  // namespace orvex
