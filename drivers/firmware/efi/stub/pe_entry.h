#pragma once
// The PE/COFF entry: the firmware starts the image as a UEFI application and
// nobody hands it a boot_params, so it makes one. efi_image_entry (the
// Microsoft x64 entry, pe_entry.S) moves into efi_pe_entry at once.
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"

namespace orvex {

// The image's loaded-image protocol; null on the handover roads.
extern void *efi_loaded_image;
void efi_pe_entry_reset();  // no loaded image yet

inline constexpr u8 efi_type_of_loader = 0x21;
inline constexpr u64 efi_boot_params_max = 0xffff'ffff'ffff'ffff;

// Returns only when the system table fails its check (EFI_INVALID_PARAMETER,
// handed back to the firmware as it is the one caller left to tell).
extern "C" efi_status_t efi_pe_entry(efi_handle_t handle, u64 system_table);

}  // namespace orvex
