// The stub's constants for its assembly: compiled to assembly only, turned
// into orvex/efi_asm_offsets.h.
#include "orvex/efi/efi_types.h"
#include "orvex/setup_header.h"
#include "tools/asm_offsets/asm_define.h"

namespace orvex {

void efi_asm_offsets() {
  DEFINE(EFI_UNSUPPORTED_32, efi_status_32(EFI_UNSUPPORTED));
  DEFINE(EFI_HANDOVER_64_DISTANCE, efi_handover_64_offset);
}

}  // namespace orvex
