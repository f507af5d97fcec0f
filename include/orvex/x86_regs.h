#pragma once
// Bits of the x86 control and flags registers, as the seam reads and writes them.
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 x86_cr0_pe = 1ull << 0;   // protected mode
inline constexpr u64 x86_cr0_mp = 1ull << 1;   // monitor coprocessor
inline constexpr u64 x86_cr0_em = 1ull << 2;   // x87 emulation: x87 instructions trap
inline constexpr u64 x86_cr0_ts = 1ull << 3;   // task switched: the next x87 instruction traps
inline constexpr u64 x86_cr0_et = 1ull << 4;
inline constexpr u64 x86_cr0_ne = 1ull << 5;
inline constexpr u64 x86_cr0_wp = 1ull << 16;
inline constexpr u64 x86_cr0_pg = 1ull << 31;

inline constexpr u64 x86_eflags_fixed = 1ull << 1;  // always reads 1
inline constexpr u64 x86_eflags_if = 1ull << 9;
inline constexpr u64 x86_eflags_ac = 1ull << 18;    // alignment check: toggles from the 486 on
inline constexpr u64 x86_eflags_id = 1ull << 21;    // toggles exactly when CPUID exists

}  // namespace orvex
