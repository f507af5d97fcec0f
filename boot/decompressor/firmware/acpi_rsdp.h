#pragma once
// The ACPI root pointer for the kernel proper, from the loader, the firmware's
// configuration table or the BIOS areas; and the SRAT's non-hot-pluggable
// memory for the address choice.
#include "boot/decompressor/firmware/mem_region.h"
#include "orvex/boot_params.h"
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 bios_ebda_segment_ptr = 0x40E;
inline constexpr u16 bios_ebda_min_segment = 0x40;
inline constexpr u64 bios_ebda_scan_length = 0x400;
inline constexpr u64 bios_rom_scan_start = 0xE0000;
inline constexpr u64 bios_rom_scan_end = 0x100000;
inline constexpr u64 acpi_rsdp_scan_step = 16;

// The RSDP's physical address or 0; halts on UEFI information without a
// usable system or configuration table.
u64 acpi_find_rsdp(const boot_params *bp);
// The first address in [start, end), in 16-byte steps, holding a valid RSDP.
u64 acpi_scan_rsdp(u64 start, u64 end);

// Memory that can never be removed, from the SRAT: when the count is positive
// the kernel proper is placed only inside these ranges.
inline constexpr u32 immovable_mem_max = 2048;
extern mem_region immovable_mem_regions[immovable_mem_max];
extern s32 immovable_mem_count;
// No immovable ranges recorded.
void immovable_mem_reset();

// Fills immovable_mem_regions from the SRAT; returns the count (0: none usable).
int acpi_collect_immovable_regions(const boot_params *bp);

}  // namespace orvex
