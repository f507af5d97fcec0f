#pragma once
// Host-test harness for the decompressor's console: a port bus with a 16550 at
// COM1 configured as the serial console, the VGA sink off, and the fake HLT
// throwing boot_halted so that a test can observe boot_fatal's halt.
// Header-only: it touches the console globals, which the test links itself.
#include <exception>
#include <string>

#include "boot/common/port_io.h"
#include "boot/decompressor/console/serial_console.h"
#include "boot/decompressor/console/vga_console.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_port_bus.h"

namespace orvex::test {

struct boot_halted : std::exception {
  const char *what() const noexcept override { return "the boot image halted"; }
};

// Makes the fake processor's HLT leave the halt loop by throwing boot_halted.
inline void halt_throws() {
  fake_cpu_reset();
  fake_cpu().on_halt = [] { throw boot_halted(); };
}

class boot_console_capture {
 public:
  static constexpr u16 com1 = 0x3F8;

  boot_console_capture() : uart(bus.add_uart(com1)) {
    halt_throws();
    port_io_install_defaults();
    serial_console_base = com1;
    vga_console_reset();
  }
  ~boot_console_capture() {
    serial_console_reset();
    port_io_reset();
    fake_cpu_reset();
  }

  // What went out on the line, byte for byte (carriage returns included).
  const std::string &wire() const { return uart.transmitted; }
  // The same text with the carriage returns the console adds taken out.
  std::string text() const {
    std::string t;
    for (char c : uart.transmitted)
      if (c != '\r')
        t.push_back(c);
    return t;
  }
  void clear() { uart.transmitted.clear(); }

  fake_port_bus bus;
  fake_uart16550 &uart;
};

}  // namespace orvex::test
