/*
 * Prepares the state each real-mode test starts from. The processor and the setup's variables are
 * reset first, then port access is routed to the bus, and a plausible loaded header is written to
 * the arena and copied into boot_params.
 */
#include "tests/unit/realmode/realmode_fixture.h"

#include <cstring>

namespace orvex::test {

realmode_test::realmode_test() {
  fake_cpu_reset();
  setup_state_reset();
  fake_realmode_use_port_bus();
  setup_header &h = loaded_header();
  h.header = setup_header_magic;
  h.version = setup_header_version;
  h.loadflags = loadflags_loaded_high | loadflags_can_use_heap;
  h.heap_end_ptr = 0xFE00;
  h.setup_move_size = setup_move_size_default;
  h.code32_start = setup_code32_start_default;
  h.vid_mode = 0xFFFF;
  h.type_of_loader = 0xB0;
  copy_header();
}

setup_header &realmode_test::loaded_header() {
  return *reinterpret_cast<setup_header *>(machine.in_segment(setup_header_offset));
}

void realmode_test::copy_header() { std::memcpy(&setup_boot_params.hdr, &loaded_header(), sizeof(setup_header)); }

void realmode_test::set_cmdline(const std::string &text, u32 address) {
  machine.put_text(address, text);
  // The pointer goes into both headers, so it survives another copy_header() or the copy
  // setup_main16 makes.
  setup_boot_params.hdr.cmd_line_ptr = address;
  loaded_header().cmd_line_ptr = address;
}

}  // namespace orvex::test
