#pragma once
// The decompressor road's central routine: from the loader's boot_params and
// the output address of the 64-bit entry to the kernel proper's entry address.
#include "orvex/boot_params.h"
#include "orvex/kernel_init_size.h"
#include "orvex/kernel_link.h"
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 destination_align = kernel_destination_align;
inline constexpr u64 destination_heap_limit = 0x3fff'ffff'ffff;  // below 64 TiB
inline constexpr u64 kernel_mapping_end = kernel_map_size;
inline constexpr u64 boot_link_virt_addr = kernel_link_phys;  // the virtual offset of no relocation

// A byte range of boot_params that survives sanitising.
struct boot_params_range {
  u32 offset;
  u32 length;
};
inline constexpr u32 boot_params_keep_count = 20;
extern const boot_params_range boot_params_keep_list[boot_params_keep_count];

// Zeroes everything outside the keep list when the sentinel shows that a
// loader copied the image's first sector over the record.
void boot_params_sanitise(boot_params *bp);

// The run-time address of boot_heap_area, from the image's link
// (driver_machine.cpp); host tests supply their own.
u64 boot_heap_address();

// The four checks of the chosen destination, each fatal.
void boot_unpack_check_destination(u64 output, u64 virt_addr, u64 needed, u64 heap_address);

// Returns the address to jump to; every failure halts with a message.
extern "C" u64 boot_unpack_main(boot_params *bp, u64 output);

}  // namespace orvex
