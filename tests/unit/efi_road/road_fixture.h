#pragma once
// What the road's tests share: the stand-ins for the stub's machine seam,
// the unpacker and the payload facts, and a fixture that resets the stub's
// globals around every test.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"
#include "orvex/kernel_payload_constants.h"
#include "tests/support/fake_efi.h"

namespace orvex::test {

// What the machine seam saw. A jump or a halt leaves fake_efi::run with
// fake_efi_end::left and the value below.
inline constexpr u64 road_halted = 0xdead'0000'0000'0001;
struct road_machine_state {
  std::vector<std::pair<u64, u64>> trampoline_calls;  // (code, top table)
  bool entered = false;
  u64 entry_target = 0;
  u64 entry_rsi = 0;
  unsigned halts = 0;
  unsigned sev_guest_state_calls = 0;
  bool boot_services_left_at_entry = false;

  // unpack_kernel_image: by default it writes a marker at the output and
  // returns entry_offset (the carried kernel proper's, as the build measured
  // it); fail_with makes it call the error routine instead, fatal_with the
  // routine for failures after inflation.
  u64 entry_offset = kernel_entry_offset;
  const char *fail_with = nullptr;
  const char *fatal_with = nullptr;
  std::vector<std::pair<u64, u64>> unpacks;  // (output, virt_addr)
};
road_machine_state &road_machine();

// Every stub global back to its state at image load.
void reset_stub_globals();

// The payload facts the flow reads (kernel_extent_size and so on).
void set_payload_facts(u64 extent, u64 text, u32 output);

class RoadTest : public testing::TestWithParam<fake_efi_width> {
 protected:
  RoadTest();
  ~RoadTest() override;
  fake_efi fw;
  bool is64() const { return GetParam() == fake_efi_width::x64; }
};

// A status as the firmware width hands it back to Exit.
efi_status_t exit_form(bool is64, efi_status_t status);

}  // namespace orvex::test
