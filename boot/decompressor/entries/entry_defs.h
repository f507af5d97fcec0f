#pragma once
// Facts of the protected-mode and long-mode entries that the C++ side states
// once and the entry assembly reads through the generated offsets header.
#include "orvex/kernel_link.h"
#include "orvex/types.h"
#include "orvex/x86_cpuid.h"
#include "orvex/x86_paging.h"
#include "orvex/x86_regs.h"

namespace orvex {

// The output area never starts below the kernel proper's link address.
inline constexpr u64 entry_min_output = kernel_link_phys;

// Control registers as the 32-bit entry leaves them: protected mode, paging,
// and the long mode that paging with EFER.LME turns on.
inline constexpr u32 entry_cr0_long_mode = x86_cr0_pe | x86_cr0_mp | x86_cr0_et | x86_cr0_ne | x86_cr0_wp |
                                           x86_cr0_am | x86_cr0_pg;
// What the 64-bit entry keeps of CR4.
inline constexpr u32 entry_cr4_keep = x86_cr4_pae | x86_cr4_mce | x86_cr4_la57;

// The boot stack at the start of the zeroed data.
inline constexpr u64 boot_stack_size = 0x4000;

// The 32-bit entry's tables for the first 4 GiB: one top-level table, one
// third-level table and four directories of 2 MiB pages.
inline constexpr u32 entry32_table_entry_flags = pte_present | pte_writable | pte_user;
inline constexpr u32 entry32_large_page_flags = pte_present | pte_writable | pte_page_size | pte_global;
inline constexpr u32 entry32_directories = 4;

// boot_gdt: a 64-bit descriptor-table pointer, then at +0x10 the table of six
// slots (orvex/x86_descriptors.h). Slot 0 doubles as the 32-bit pointer the
// 32-bit entry loads.
inline constexpr u16 boot_gdt_limit = 6 * 8 - 1;  // 0x2f
inline constexpr u32 boot_gdt_table_offset = 0x10;

// cpu_longmode_gate: what the processor must offer to run the image.
inline constexpr u32 intel_xd_family = 6;  // from family 6 model 0xd on, XD can be disabled
inline constexpr u32 intel_xd_model = 0xd;
inline constexpr u32 longmode_required_leaf1_edx = cpuid_1_edx_long_mode_required;

}  // namespace orvex
