#pragma once
// Load-address randomisation of the decompressor road: a random 2 MiB slot of
// usable RAM for the kernel proper, and a random virtual base.
#include "boot/common/random.h"
#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "boot/decompressor/firmware/mem_region.h"
#include "orvex/boot_params.h"
#include "orvex/kernel_link.h"
#include "orvex/types.h"
#include "orvex/x86_paging.h"

namespace orvex {

inline constexpr u64 kaslr_slot_align = load_segment_align;
inline constexpr u64 kaslr_gb_page = pud_size;                 // 1 GiB
inline constexpr u64 kaslr_min_addr_cap = 0x2000'0000;         // 512 MiB
inline constexpr u64 kaslr_virt_base = kernel_link_phys;       // the link offset
inline constexpr u64 kaslr_virt_span = kernel_virt_window;
inline constexpr u64 kaslr_phys_limit_4level = 0x4000'0000'0000;   // 64 TiB
inline constexpr u64 kaslr_phys_limit_5level = 0x10'0000'0000'0000;  // 4 PiB
inline constexpr u32 kaslr_max_slot_runs = 100;
inline constexpr u32 kaslr_max_memmap_regions = 4;
inline constexpr u64 kaslr_cmdline_max = 2047;
inline constexpr u64 kaslr_boot_params_size = 4096;

struct kaslr_slot_run {
  u64 addr;
  u64 num;
  constexpr bool operator==(const kaslr_slot_run &) const = default;
};

enum avoid_index : u32 {
  avoid_decompression = 0,
  avoid_initrd = 1,
  avoid_cmdline = 2,
  avoid_boot_params = 3,
  avoid_memmap_first = 4,
  avoid_count = avoid_memmap_first + kaslr_max_memmap_regions,
};

// State of one choice; zero at start (uninitialised data) and filled once.
extern kaslr_slot_run kaslr_slot_runs[kaslr_max_slot_runs];
extern u32 kaslr_slot_run_count;
extern u64 slot_total;
extern mem_region avoid_regions[avoid_count];
extern u32 memmap_region_count;
extern u8 memmap_overflow;
extern u64 phys_mem_limit;
extern u8 gb_pagesize_selected;
extern u64 gb_pages_reserved;
// Back to the zeroed state the image starts in.
void kaslr_reset();

// *output and *virt hold the defaults on entry and the choices on return.
void kaslr_choose_addresses(boot_params *bp, u64 input, u64 input_size, u64 *output, u64 needed,
                            u64 *virt);

// The pieces of the choice, in the order it runs them.
void kaslr_scan_options(u64 cmdline);
void kaslr_walk_memory_map(const boot_params *bp, u64 minimum, u64 needed);
bool slot_scan_entry(const boot_params *bp, const mem_region *region, u64 minimum, u64 needed);
void slot_scan_region(const boot_params *bp, u64 start, u64 size, u64 minimum, u64 needed);
void slot_store_region(const mem_region *region, u64 needed);
// The address of the r-th slot in table order (r below slot_total), or 0.
u64 kaslr_slot_address(u64 r);

}  // namespace orvex
