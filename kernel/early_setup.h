#pragma once
// What the kernel proper maps for itself before it leaves the physical load
// address, and what it learned on the way.
#include "kernel/page_tables.h"
#include "orvex/acpi_tables.h"
#include "orvex/boot_params.h"
#include "orvex/round.h"

namespace orvex::kernel {

inline constexpr u64 identity_low_limit = 0x1'0000'0000;  // 4 GiB, mapped whole
inline constexpr u64 cmdline_scan_limit = 0x1'0000;
inline constexpr u64 rsdp_map_size = sizeof(acpi_table_rsdp);  // an ACPI 2.0 root pointer
inline constexpr u32 setup_data_max_nodes = 64;

// The 2 MiB above the kernel proper's high mapping hold modules; the early
// set-up makes the tables that reach it while table addresses are still
// physical, so the module area only swaps in its own page table later.
inline u64 module_area_virt(u64 virt_base, u64 extent) {
  return virt_base + round_up(extent, pmd_size);
}

struct kernel_early_state {
  kernel_page_tables tables;
  u64 phys_base;  // where the text was placed
  u64 virt_base;  // where it runs in the high half
  u64 extent;     // start of the text to the end of the image
  u32 setup_data_mapped;     // nodes of the list that are mapped
  u32 setup_data_truncated;  // the list went on past setup_data_max_nodes
  // What boot_params points at and could be mapped; the rest is not read.
  bool cmdline_mapped;
  bool initrd_mapped;
  bool rsdp_mapped;
  // What lies outside the memory of the e820 table: neither mapped nor read.
  bool cmdline_outside;
  bool initrd_outside;
  bool rsdp_outside;
};

// Whether a range a loader names lies outside the e820 table's memory (RAM
// alone, or any type for firmware tables, which also may sit in the BIOS
// area below 1 MiB). An empty table judges nothing.
bool range_outside_e820(const orvex::boot_params *bp, orvex::u64 addr, orvex::u64 size,
                        bool firmware_table);

}  // namespace orvex::kernel

extern "C" orvex::kernel::kernel_early_state kernel_early;

// Builds the page tables (identity for the low 4 GiB, the kernel proper and
// everything boot_params points at; the kernel proper again at virt_base)
// and returns the CR3 value. Runs at the physical load address.
extern "C" orvex::u64 kernel_early_setup(const orvex::boot_params *bp, orvex::u64 phys_base,
                                         orvex::u64 virt_base, orvex::u64 extent,
                                         orvex::kernel::kernel_early_state *state);
