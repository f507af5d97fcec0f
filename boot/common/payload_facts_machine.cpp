// The carried kernel proper's facts, as the build generated them.
#include "boot/common/payload_facts.h"
#include "orvex/kernel_payload_constants.h"

extern "C" const orvex::u8 kernel_payload[];

namespace orvex {

kernel_payload_facts kernel_payload_facts_get() {
  return {reinterpret_cast<u64>(kernel_payload), payload_input_size, payload_output_size,
          kernel_extent_size, kernel_text_extent};
}

}  // namespace orvex
