#pragma once
// Facts of the protected-mode and long-mode entries that the C++ side states
// once and the entry assembly reads through the generated offsets header.
#include "orvex/types.h"

namespace orvex {

// The output area never starts below the kernel proper's link address.
inline constexpr u64 entry_min_output = 0x100'0000;  // 16 MiB

// Control registers as the 32-bit entry leaves them: protected mode, paging,
// and the long mode that paging with EFER.LME turns on.
inline constexpr u32 entry_cr0_long_mode = 0x8005'0033;  // PE MP ET NE WP AM PG
inline constexpr u32 entry_cr4_pae = 1u << 5;
// What the 64-bit entry keeps of CR4: PAE, MCE and LA57.
inline constexpr u32 entry_cr4_keep = 0x1060;

inline constexpr u32 msr_efer = 0xC000'0080;
inline constexpr u32 efer_lme_bit = 8;

// The boot stack at the start of the zeroed data.
inline constexpr u64 boot_stack_size = 0x4000;

// A 64-bit firmware status in the 32-bit form: the error bit moves to bit 31.
constexpr u32 efi_status_32(u64 status) {
  return static_cast<u32>(status) | (status >> 63 ? 0x8000'0000u : 0u);
}

// The 32-bit entry's tables for the first 4 GiB: one top-level table, one
// third-level table and four directories of 2 MiB pages.
inline constexpr u32 entry32_table_entry_flags = 0x7;   // present, writable, user
inline constexpr u32 entry32_large_page_flags = 0x183;  // present, writable, 2 MiB, global
inline constexpr u32 entry32_directories = 4;

// boot_gdt: a 64-bit descriptor-table pointer, then at +0x10 the table of six
// slots. Slot 0 doubles as the 32-bit pointer the 32-bit entry loads.
inline constexpr u16 boot_gdt_limit = 6 * 8 - 1;  // 0x2f
inline constexpr u32 boot_gdt_table_offset = 0x10;
inline constexpr u64 gdt_code32_descriptor = 0x00cf'9a00'0000'ffff;  // base 0, 4 GiB, execute/read
inline constexpr u64 gdt_code64_descriptor = 0x00af'9a00'0000'ffff;
inline constexpr u64 gdt_data_descriptor = 0x00cf'9200'0000'ffff;    // base 0, 4 GiB, read/write
inline constexpr u64 gdt_tss_descriptor_low = 0x0080'8900'0000'0000; // available TSS, base 0, present

// cpu_longmode_gate: what the processor must offer to run the image.
inline constexpr u32 cpuid_vendor_intel_ebx = 0x756e'6547;  // "Genu"
inline constexpr u32 cpuid_vendor_intel_edx = 0x4965'6e69;  // "ineI"
inline constexpr u32 cpuid_vendor_intel_ecx = 0x6c65'746e;  // "ntel"
inline constexpr u32 cpuid_family_mask = 0x0ff0'0f00;       // family with the extended family above it
inline constexpr u32 cpuid_model_mask = 0x000f'00f0;        // model with the extended model above it
inline constexpr u32 intel_xd_family = 6;                   // from family 6 model 0xd on, XD can be disabled
inline constexpr u32 intel_xd_model = 0xd;
inline constexpr u32 msr_misc_enable = 0x1A0;
inline constexpr u32 misc_enable_xd_disable_high_bit = 34 - 32;  // bit 34, in EDX
// FPU PSE TSC PAE CX8 CMOV FXSR SSE SSE2 in CPUID leaf 1 EDX.
inline constexpr u32 longmode_required_leaf1_edx = 0x0700'8169;
inline constexpr u32 cpuid_ext_base = 0x8000'0000;
inline constexpr u32 cpuid_ext_features = 0x8000'0001;
inline constexpr u32 cpuid_ext_edx_long_mode_bit = 29;

}  // namespace orvex
