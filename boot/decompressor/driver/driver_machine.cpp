// The image's own facts for the driver: the payload the build embedded and the
// run-time address of the boot heap.
#include "boot/common/boot_heap.h"
#include "boot/decompressor/driver/driver.h"
#include "orvex/kernel_payload_constants.h"

extern "C" const orvex::u8 kernel_payload[];

namespace orvex {

boot_image_facts boot_image_facts_get() {
  return {reinterpret_cast<u64>(kernel_payload), payload_input_size, payload_output_size, kernel_extent_size,
          reinterpret_cast<u64>(boot_heap_area)};
}

}  // namespace orvex
