// No TDX guest to hook, no unaccepted memory to accept.
#include "boot/coco/coco_driver_hooks.h"

namespace orvex {

void tdx_detect_and_hook_port_io() {}

bool find_unaccepted_memory_table() { return false; }

void accept_memory(u64, u64) {}

}  // namespace orvex
