// Fuzzes the real-mode setup's reading of the kernel command line: the serial
// console choice ("earlyprintk=", "console="), the "edd=" and "quiet" words
// and the word and value scanners through a segment, on a command line placed
// anywhere in the first megabyte (up to its window's end, NUL or not).
// Input layout: two bytes of placement, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/setup/bios_probes.h"
#include "boot/setup/cmdline_query.h"
#include "boot/setup/early_serial.h"
#include "boot/setup/setup_state.h"
#include "tests/support/fake_port_bus.h"
#include "tests/support/fake_realmode.h"

namespace {

#define CHECK(condition)  \
  do {                    \
    if (!(condition))     \
      std::abort();       \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace orvex;
  if (size < 2)
    return 0;
  test::fake_realmode machine;
  test::fake_port_bus bus;
  test::fake_realmode_use_port_bus();
  setup_state_reset();
  // A paragraph anywhere below 1 MiB, so the text may run to its window's end.
  const u32 address = 0x2'0000 + (u32{data[0]} << 8 | data[1]) % 0xC000 * 16 + (data[1] & 15);
  const size_t length = size - 2 < 0x2'0000 ? size - 2 : 0x2'0000;
  std::memcpy(machine.linear(address), data + 2, length);
  setup_boot_params.hdr.cmd_line_ptr = address;
  setup_boot_params.hdr.loadflags = loadflags_can_use_heap;
  setup_heap_end = 0xFBF0;

  early_console_pick();
  CHECK(setup_serial_base <= 0xFFFF);
  char value[8] = {};
  const int n = setup_cmdline_value("edd", value, sizeof(value));
  CHECK(n >= -1);
  CHECK(std::strlen(value) == static_cast<size_t>(n < 0 ? 0 : n < 8 ? n : 7));
  const int quiet = setup_cmdline_flag("quiet");
  CHECK(quiet >= 0 && quiet <= 0x1'0000);
  edd_disk_survey();  // no disks answer
  CHECK(setup_boot_params.eddbuf_entries == 0 && setup_boot_params.edd_mbr_sig_buf_entries == 0);
  return 0;
}
