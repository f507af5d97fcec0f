/*
 * Defines at link time the functions the driver calls outside its own library, all working on one
 * shared state object. A test scripts return values and callbacks in that state, runs the driver,
 * then reads back the recorded calls; driver_fakes_reset drops both script and records between
 * runs.
 */
#include "tests/unit/decompressor_driver/driver_fakes.h"

#include "boot/coco/coco_driver_hooks.h"

namespace orvex::test {

namespace {
driver_fakes_state state;
}

driver_fakes_state &driver_fakes() { return state; }
void driver_fakes_reset() { state = driver_fakes_state{}; }

}  // namespace orvex::test

namespace orvex {

using test::driver_fakes;

kernel_payload_facts kernel_payload_facts_get() { return driver_fakes().facts; }
u64 boot_heap_address() { return driver_fakes().heap_address; }

u64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error, unpack_fatal_fn) {
  driver_fakes().unpack_calls.push_back({output, virt_addr, error});
  if (driver_fakes().on_unpack)
    driver_fakes().on_unpack();
  return driver_fakes().entry_offset;
}

void tdx_detect_and_hook_port_io() {
  ++driver_fakes().tdx_calls;
  if (driver_fakes().on_tdx)
    driver_fakes().on_tdx();
}

bool find_unaccepted_memory_table() { return driver_fakes().unaccepted_table; }

void accept_memory(u64 start, u64 size) {
  driver_fakes().accept_calls.push_back({start, size});
  // Snapshot of the unpack count at the latest acceptance; zero means memory was accepted first.
  driver_fakes().unpacks_before_accept = static_cast<unsigned>(driver_fakes().unpack_calls.size());
}

}  // namespace orvex
