// No unaccepted memory to accept.
#include "boot/coco/coco_driver_hooks.h"

namespace orvex {

bool find_unaccepted_memory_table() { return false; }

void accept_memory(u64, u64) {}

}  // namespace orvex
