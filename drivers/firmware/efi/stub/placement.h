#pragma once
// Where the kernel proper goes on the UEFI road: the options that switch
// physical randomisation off, the virtual offset, and the old-firmware veto.
#include "orvex/kernel_link.h"
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 efi_kernel_min_addr = kernel_link_phys;  // also the default offset
inline constexpr u64 efi_kernel_alignment = load_segment_align;
inline constexpr u64 efi_virtual_window = kernel_virt_window;
inline constexpr u32 efi_ami_max_revision = 0x2'0000;         // UEFI 2.0

inline constexpr unsigned efi_kaslr_blocking_option_count = 3;
inline constexpr unsigned efi_kaslr_blocking_option_slot = 14;
extern const char efi_kaslr_blocking_options[efi_kaslr_blocking_option_count]
                                            [efi_kaslr_blocking_option_slot];
// The first blocking option found on the command line, or null.
extern const char *efi_kaslr_blocking_option;
void efi_placement_reset();  // no blocking option seen

// The first option of efi_kaslr_blocking_options whose first occurrence in
// cmdline (which may be null) starts it or follows white space; else null.
const char *efi_find_kaslr_blocking_option(const char *cmdline);

// 16 MiB plus a 2 MiB multiple chosen by the seed's high half, so that the
// extent stays inside the 1 GiB window.
u64 efi_virtual_offset(u64 seed, u64 extent);

// UEFI 2.0 or older from "American Megatrends": its placement cannot be trusted.
bool efi_is_old_ami_firmware();

}  // namespace orvex
