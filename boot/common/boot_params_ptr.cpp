#include "orvex/boot_params.h"

namespace orvex {

// Each road stores it once: boot_unpack_main on the decompressor road,
// efi_stub_entry on the UEFI road. The code before them takes the record as a
// parameter. Initialised data, so that a pointer stored before the image
// copies itself would survive the copy's clearing of zeroed data.
__attribute__((section(".data"))) boot_params *boot_params_ptr = nullptr;

}  // namespace orvex
