#pragma once
// CPUID leaves and the feature bits the programs test. Assembly reads them
// through the generated orvex/x86_facts_asm.h.
#include "orvex/types.h"

namespace orvex {

inline constexpr u32 cpuid_leaf_vendor = 0;
inline constexpr u32 cpuid_leaf_features = 1;
inline constexpr u32 cpuid_leaf_extended_features = 7;
// A TDX guest's signature leaf (orvex/tdx_guest.h has the text).
inline constexpr u32 cpuid_leaf_tdx_guest = 0x21;
inline constexpr u32 cpuid_leaf_ext_max = 0x8000'0000;
inline constexpr u32 cpuid_leaf_ext_features = 0x8000'0001;
inline constexpr u32 cpuid_leaf_address_widths = 0x8000'0008;

// Leaf 1 EDX.
inline constexpr unsigned cpuid_1_edx_fpu_bit = 0;
inline constexpr unsigned cpuid_1_edx_tsc_bit = 4;
inline constexpr u32 cpuid_1_edx_fpu = 1u << cpuid_1_edx_fpu_bit;
inline constexpr u32 cpuid_1_edx_pse = 1u << 3;
inline constexpr u32 cpuid_1_edx_tsc = 1u << cpuid_1_edx_tsc_bit;
inline constexpr u32 cpuid_1_edx_msr = 1u << 5;
inline constexpr u32 cpuid_1_edx_pae = 1u << 6;
inline constexpr u32 cpuid_1_edx_cx8 = 1u << 8;
inline constexpr u32 cpuid_1_edx_cmov = 1u << 15;
inline constexpr u32 cpuid_1_edx_fxsr = 1u << 24;
inline constexpr u32 cpuid_1_edx_sse = 1u << 25;
inline constexpr u32 cpuid_1_edx_sse2 = 1u << 26;
// What the image needs of leaf 1 EDX to run in long mode.
inline constexpr u32 cpuid_1_edx_long_mode_required = cpuid_1_edx_fpu | cpuid_1_edx_pse | cpuid_1_edx_msr |
                                                      cpuid_1_edx_pae | cpuid_1_edx_cx8 | cpuid_1_edx_cmov |
                                                      cpuid_1_edx_fxsr | cpuid_1_edx_sse | cpuid_1_edx_sse2;
// Leaf 1 ECX.
inline constexpr unsigned cpuid_1_ecx_rdrand_bit = 30;
// Leaf 7 (subleaf 0) ECX.
inline constexpr u32 cpuid_7_ecx_la57 = 1u << 16;
// Leaf 0x8000'0001 EDX.
inline constexpr unsigned cpuid_ext1_edx_long_mode_bit = 29;
inline constexpr u32 cpuid_ext1_edx_long_mode = 1u << cpuid_ext1_edx_long_mode_bit;
inline constexpr u32 cpuid_ext1_edx_nx = 1u << 20;
// Leaf 0x8000'0008 EAX: the physical address width in bits.
inline constexpr u32 cpuid_addr_eax_physical_bits_mask = 0xff;

// Leaf 1 EAX: family with the extended family above it, model with the
// extended model above it.
inline constexpr u32 cpuid_1_eax_family_mask = 0x0ff0'0f00;
inline constexpr u32 cpuid_1_eax_model_mask = 0x000f'00f0;

// Leaf 0 EBX, EDX, ECX of "GenuineIntel".
inline constexpr u32 cpuid_vendor_intel_ebx = 0x756e'6547;  // "Genu"
inline constexpr u32 cpuid_vendor_intel_edx = 0x4965'6e69;  // "ineI"
inline constexpr u32 cpuid_vendor_intel_ecx = 0x6c65'746e;  // "ntel"

}  // namespace orvex
