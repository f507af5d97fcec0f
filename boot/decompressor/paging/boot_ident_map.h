#pragma once
// The boot identity map: the one mapping the decompressor runs on after its
// copy, built once by init_identity_maps and extended on demand.
#include "boot/decompressor/paging/ident_map.h"
#include "orvex/boot_params.h"

namespace orvex {

extern x86_mapping_info boot_mapping_info;
extern pgt_pool_record pgt_pool;
extern pteval_t *boot_pgt_root;  // PML4, or PML5 under 5-level paging
// The first setup_data node the map refused (and cut from the list), or 0.
extern u64 setup_data_cut_node;
void boot_ident_map_reset();

inline constexpr char ident_map_failed_message[] = "Error: kernel_ident_mapping_init() failed\n";
inline constexpr u64 boot_params_map_size = 0x1000;
inline constexpr u64 cmdline_map_size = 2048;

// Maps [start, end) widened to 2 MiB pages; an empty widened range does
// nothing. An exhausted pool ends the boot.
void ident_map_add_range(u64 start, u64 end);

// Sets up the pool, maps the image, boot_params, the command line and the
// setup_data nodes (cutting the list at one it cannot map), then loads the map into CR3.
extern "C" void init_identity_maps(boot_params *bp);

// Whether CR3 names the boot map, so that a new entry in it takes effect.
bool boot_ident_map_live();

}  // namespace orvex
