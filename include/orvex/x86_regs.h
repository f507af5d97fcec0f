#pragma once
// Bits of the x86 control, flags and extended-feature registers, as the seams
// read and write them. Assembly reads them through the generated
// orvex/x86_facts_asm.h.
#include "orvex/types.h"

namespace orvex {

inline constexpr unsigned x86_cr0_pg_bit = 31;

inline constexpr u64 x86_cr0_pe = 1ull << 0;   // protected mode
inline constexpr u64 x86_cr0_mp = 1ull << 1;   // monitor coprocessor
inline constexpr u64 x86_cr0_em = 1ull << 2;   // x87 emulation: x87 instructions trap
inline constexpr u64 x86_cr0_ts = 1ull << 3;   // task switched: the next x87 instruction traps
inline constexpr u64 x86_cr0_et = 1ull << 4;
inline constexpr u64 x86_cr0_ne = 1ull << 5;
inline constexpr u64 x86_cr0_wp = 1ull << 16;
inline constexpr u64 x86_cr0_am = 1ull << 18;
inline constexpr u64 x86_cr0_pg = 1ull << x86_cr0_pg_bit;

inline constexpr unsigned x86_cr4_la57_bit = 12;

inline constexpr u64 x86_cr4_pae = 1ull << 5;
inline constexpr u64 x86_cr4_mce = 1ull << 6;
inline constexpr u64 x86_cr4_la57 = 1ull << x86_cr4_la57_bit;  // five paging levels

inline constexpr unsigned x86_efer_lme_bit = 8;

inline constexpr u64 x86_efer_lme = 1ull << x86_efer_lme_bit;  // long mode once paging is on
inline constexpr u64 x86_efer_nxe = 1ull << 11;                 // the no-execute page bit is honoured

// The x87 control word after FNINIT, and the bits of it that say so.
inline constexpr u16 x87_control_mask = 0x103F;
inline constexpr u16 x87_control_after_init = 0x003F;  // exceptions masked, the rest clear

inline constexpr u64 x86_eflags_fixed = 1ull << 1;  // always reads 1
inline constexpr u64 x86_eflags_if = 1ull << 9;
inline constexpr u64 x86_eflags_ac = 1ull << 18;    // alignment check: toggles from the 486 on
inline constexpr u64 x86_eflags_id = 1ull << 21;    // toggles exactly when CPUID exists

}  // namespace orvex
