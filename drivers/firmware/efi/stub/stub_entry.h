#pragma once
// The spine of the UEFI road: every UEFI way into the image ends in
// efi_stub_entry, which gathers what the kernel proper needs from the
// firmware, has the kernel proper unpacked, leaves boot services, builds the
// e820 table and jumps to the kernel proper.
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"
#include "orvex/kernel_link.h"

namespace orvex {

inline constexpr u64 efi_kernel_default_offset = kernel_link_phys;  // no relocation
inline constexpr u64 efi_alloc_max_32 = 0xffff'ffff;
inline constexpr u64 efi_alloc_max_64 = 0xffff'ffff'ffff'ffff;

// Image handle, system table, boot_params (System V order). Never returns:
// it enters the kernel proper or leaves through efi_exit_image.
extern "C" [[noreturn]] void efi_stub_entry(efi_handle_t handle, u64 system_table, boot_params *bp);

// Exit(handle, status) with no exit data (the status folded to 32 bits on
// 32-bit firmware); halts if Exit comes back.
[[noreturn]] void efi_exit_image(efi_handle_t handle, efi_status_t status);

// The error callbacks handed to unpack_kernel_image: an inflation failure
// warns and returns; a failure after inflation reports and halts.
void efi_decompress_error(const char *message);
[[noreturn]] void efi_decompress_fatal(const char *message);

}  // namespace orvex
