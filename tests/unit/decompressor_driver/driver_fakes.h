#pragma once
// Scripted stand-ins for what the driver calls beyond this library: the
// image's facts, the unpacker and the guest-support hooks (their host
// definitions live in driver_fakes.cpp, linked only into these tests).
#include <functional>
#include <vector>

#include "boot/common/payload_facts.h"
#include "boot/common/unpack.h"
#include "boot/decompressor/driver/driver.h"
#include "orvex/kernel_payload_constants.h"

namespace orvex::test {

struct driver_fakes_state {
  kernel_payload_facts facts{};
  u64 heap_address = 0;

  struct unpack_call {
    u64 output;
    u64 virt_addr;
    unpack_error_fn error;
  };
  std::vector<unpack_call> unpack_calls;
  u64 entry_offset = kernel_entry_offset;  // the carried kernel proper's, as measured
  std::function<void()> on_unpack;

  unsigned tdx_calls = 0;
  std::function<void()> on_tdx;

  bool unaccepted_table = false;
  struct accept_call {
    u64 start;
    u64 size;
  };
  std::vector<accept_call> accept_calls;
  unsigned unpacks_before_accept = 0;
};

driver_fakes_state &driver_fakes();
void driver_fakes_reset();

}  // namespace orvex::test
