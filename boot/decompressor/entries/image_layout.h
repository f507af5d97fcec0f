#pragma once
// Run-time addresses of the image's own regions, as its linking places them.
// The image reads them from linker-script symbols (image_layout_machine.cpp);
// host tests set them (tests/support/fake_image_layout.h).
#include "orvex/types.h"
#include "orvex/x86_paging.h"

namespace orvex {

inline constexpr u64 boot_pgtable_area_size = 32 * page_size_4k;  // 128 KiB
// The 32-bit entry builds its six 4 GiB identity tables at the area's start.
inline constexpr u64 boot_entry32_table_bytes = 6 * page_size_4k;

// Start of the protected-mode code (the 32-bit entry).
u64 image_head_address();
// End of the image's memory footprint: code, data, zeroed data, page tables.
u64 image_end_address();
// The page-aligned page-table area, boot_pgtable_area_size long.
u64 boot_pgtable_area_address();

}  // namespace orvex
