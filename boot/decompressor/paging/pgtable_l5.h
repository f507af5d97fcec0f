#pragma once
// The paging-depth switch of the legacy road: decides between four and five
// levels, records the choice in the paging-depth globals (pgtable.h) and
// switches the processor through the low-memory trampoline when needed.
#include "boot/common/paging_depth.h"
#include "orvex/boot_params.h"
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 paging_trampoline_area_size = 0x2000;  // top table page, code page
inline constexpr u64 paging_trampoline_code_offset = 0x1000;
// Below the BIOS's reserved low memory; also the limit when UEFI is the firmware.
inline constexpr u64 bios_low_memory_limit = 0x9F000;
inline constexpr u64 bios_low_memory_floor = 0x20000;  // smaller base-memory sizes are not believed
inline constexpr u64 bios_data_base_memory_kib = 0x413;  // u16, KiB
inline constexpr u64 bios_data_ebda_segment = 0x40E;     // u16, real-mode segment

// Physical address of the two-page area used during the switch.
extern u64 paging_trampoline_area;

// top_table_page is a page in the image that receives the final top-level
// table when a switch is made.
extern "C" void configure_paging_levels(boot_params *bp, void *top_table_page);

// Five levels are wanted: no "no5lvl" on the command line and an LA57 processor.
bool paging_wants_5level(const boot_params *bp);

// The area for a switch that must not overwrite the pages in avoid (the table
// at CR3, the table the switch copies): the highest two pages below the BIOS
// limit in RAM, moved down past any avoided page. False when none is left.
bool choose_paging_trampoline_area(const boot_params *bp, const u64 *avoid, unsigned avoid_count, u64 *area);

}  // namespace orvex
