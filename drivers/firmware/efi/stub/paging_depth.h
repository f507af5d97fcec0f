#pragma once
// The paging depth (four or five levels) the kernel proper starts with: a
// copy of the shared trampoline below 4 GiB, prepared while boot services
// run, and the switch through it just before the jump.
#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr u64 efi_5level_area_size = 0x2000;  // trampoline page, then the new top table
inline constexpr u64 efi_5level_area_max = 0xffff'ffff;
// The trampoline up to and including its far jump, without the offset word.
inline constexpr u64 efi_5level_code_bytes = 0x66;
inline constexpr u8 efi_5level_code_fill = 0x90;  // NOP
inline constexpr u16 efi_5level_gdt_limit = 0x17;

// The two-page area, or null when no switch can be needed.
extern u64 efi_5level_trampoline;
void efi_paging_depth_reset();  // nothing prepared
// Null, 32-bit code at selector 0x08, 64-bit code at 0x10.
extern const u64 efi_5level_gdt[3];

// 0, or the status of the failed allocation.
efi_status_t efi_setup_5level_paging();

// After boot services: flips the depth when the one in force is not the one
// wanted ("no5lvl" asks for four). Interrupts are off from here on.
void efi_switch_paging_depth();

}  // namespace orvex
