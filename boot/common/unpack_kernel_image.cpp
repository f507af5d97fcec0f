// unpack_kernel_image over the payload this image carries.
#include "boot/common/unpack.h"
#include "boot/decompressor/console/boot_console.h"
#include "orvex/kernel_payload_constants.h"

extern "C" const orvex::u8 kernel_payload[];

namespace orvex {

static_assert(kernel_built_link_phys == kernel_link_phys && kernel_built_link_virt == kernel_link_virt,
              "the kernel proper was linked for other addresses than the unpacker assumes");

namespace {

// A local routine, so that its address is taken relative to RIP: the
// console's own symbol would be reached through a GOT in this image.
void fatal_through_console(const char *message) { boot_fatal(message); }

}  // namespace

u64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error) {
  const kernel_payload_desc payload{kernel_payload, payload_input_size, payload_output_size, kernel_reloc_bound};
  return unpack_kernel_payload(payload, output, virt_addr, error, fatal_through_console);
}

}  // namespace orvex
