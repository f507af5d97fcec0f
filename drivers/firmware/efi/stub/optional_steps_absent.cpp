// Each optional step as it behaves where the firmware has nothing for it: no
// Apple properties.
#include "drivers/firmware/efi/stub/optional_steps.h"

namespace orvex {

void efi_apple_quirks(boot_params *) {}

}  // namespace orvex
