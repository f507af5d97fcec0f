// unpack_kernel_image over the payload this image carries.
#include "boot/common/unpack.h"
#include "orvex/kernel_payload_constants.h"

extern "C" const orvex::u8 kernel_payload[];

namespace orvex {

// unpack_kernel_payload subtracts kernel_link_phys from segment and entry addresses, so another
// link base would misplace the kernel.
static_assert(kernel_built_link_phys == kernel_link_phys && kernel_built_link_virt == kernel_link_virt,
              "the kernel proper was linked for other addresses than the unpacker assumes");

u64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error, unpack_fatal_fn fatal) {
  // kernel_reloc_bound caps the offsets that relocations may patch; a virt_addr of
  // kernel_link_phys gives delta 0 and skips them.
  const kernel_payload_desc payload{kernel_payload, payload_input_size, payload_output_size, kernel_reloc_bound};
  return unpack_kernel_payload(payload, output, virt_addr, error, fatal);
}

}  // namespace orvex
