// The carried kernel proper's measured facts, as the build generated them.
#include "drivers/firmware/efi/stub/stub_entry.h"
#include "orvex/kernel_payload_constants.h"

namespace orvex {

efi_kernel_payload_facts efi_kernel_payload = {kernel_extent_size, kernel_text_extent,
                                                     payload_output_size};

}  // namespace orvex
