// The stub's constants for its assembly: compiled to assembly only, turned
// into orvex/efi_asm_offsets.h.
#include <stddef.h>

#include "orvex/efi/efi_types.h"
#include "orvex/efi/mixed_mode.h"
#include "orvex/setup_header.h"
#include "tools/asm_offsets/asm_define.h"

namespace orvex {

// Gives assembly code the same numbers as the C++ code: a status narrowed for 32-bit callers, the
// 64-bit handover distance, and the layout of efi_mixed_save with the size and alignment of its
// provisional area. Assembly reaches a saved field by offset alone, so offsetof keeps it right
// when the struct changes.
void efi_asm_offsets() {
  DEFINE(EFI_UNSUPPORTED_32, efi_status_32(EFI_UNSUPPORTED));
  DEFINE(EFI_HANDOVER_64_DISTANCE, efi_handover_64_offset);

  DEFINE(MIX_firmware_gdtr, offsetof(efi_mixed_save, firmware_gdtr));
  DEFINE(MIX_firmware_idtr, offsetof(efi_mixed_save, firmware_idtr));
  DEFINE(MIX_firmware_cs, offsetof(efi_mixed_save, firmware_cs));
  DEFINE(MIX_firmware_ds, offsetof(efi_mixed_save, firmware_ds));
  DEFINE(MIX_firmware_esp, offsetof(efi_mixed_save, firmware_esp));
  DEFINE(MIX_image_handle, offsetof(efi_mixed_save, image_handle));
  DEFINE(MIX_system_table, offsetof(efi_mixed_save, system_table));
  DEFINE(MIX_boot_params, offsetof(efi_mixed_save, boot_params));
  DEFINE(MIX_PROVISIONAL_BYTES, efi_mixed_provisional_bytes);
  DEFINE(MIX_PROVISIONAL_ALIGNMENT, efi_mixed_provisional_alignment);
}

}  // namespace orvex
