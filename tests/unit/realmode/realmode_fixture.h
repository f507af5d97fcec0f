#pragma once
// One real-mode machine per test: the fake BIOS and arena, the port bus, a
// plain processor, and the setup's state cleared as the entry clears it.
#include <gtest/gtest.h>

#include <string>

#include "boot/setup/setup_state.h"
#include "orvex/setup_header.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_port_bus.h"
#include "tests/support/fake_realmode.h"

namespace orvex::test {

class realmode_test : public ::testing::Test {
 protected:
  realmode_test();

  // The loaded header in the arena (segment offset 0x1F1), as QEMU's loader
  // leaves it, and copied into boot_params as setup_main16 copies it.
  setup_header &loaded_header();
  void copy_header();
  // A command line at a linear address, recorded in boot_params.
  void set_cmdline(const std::string &text, u32 address = 0x2'0000);

  fake_realmode machine;
  fake_port_bus bus;
};

}  // namespace orvex::test
