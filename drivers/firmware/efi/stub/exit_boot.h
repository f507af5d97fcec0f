#pragma once
// Leaving boot services: the final memory map, efi_info, ExitBootServices with
// its one retry, and the conversion of the final map into the e820 table.
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"

namespace orvex {

// Handed through efi_exit_boot_with_retry to its callback.
struct efi_exit_boot_priv {
  boot_params *params;
  efi_info *efi;
};

using efi_exit_boot_callback = efi_status_t (*)(efi_memmap_buffer *map, void *priv);

// Descriptors beyond this many in the probe map get an e820 extension: the
// final map may hold 8 more, and the table holds 128.
inline constexpr u32 efi_e820_extension_threshold = boot_e820_max_entries - efi_memmap_spare_descriptors;
inline constexpr u32 efi_alt_mem_k = 0x8000;  // 32 MiB in KiB

// Reads the final map (installed as a configuration table), hands it to
// callback and leaves boot services under its key; when the key was stale
// (EFI_INVALID_PARAMETER) reads the map once more into the same buffer and
// tries once more.
efi_status_t efi_exit_boot_with_retry(efi_handle_t handle, void *priv,
                                      efi_exit_boot_callback callback);

// Writes efi_info from the map; makes no firmware call. Returns 0.
efi_status_t efi_fill_efi_info(efi_memmap_buffer *map, void *priv);

// Bytes of an e820 extension for a probe map of count descriptors; 0 when none
// is needed.
u64 efi_e820_extension_size(u64 count);

// Converts the map that efi_info describes into e820_table, e820_entries and,
// past 128 entries, the extension node (linked at the end of setup_data).
// EFI_BUFFER_TOO_SMALL when the entries do not fit. No firmware call.
efi_status_t efi_convert_memmap_to_e820(boot_params *bp, setup_data *extension,
                                        u64 extension_size);

// The whole step. *left tells whether boot services are gone; a failure after
// that (the conversion ran out of room) cannot use the firmware any more.
efi_status_t exit_boot(efi_handle_t handle, boot_params *bp, bool *left);

}  // namespace orvex
