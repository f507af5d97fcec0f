// sev_init_guest_state on a machine without SEV: there is no state to read,
// and the globals keep their initial "not encrypted" values.
#include "boot/coco/sev_entry_hooks.h"

namespace orvex {

void sev_init_guest_state(boot_params *) {}

}  // namespace orvex
