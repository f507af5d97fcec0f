// Picking the early serial console from "earlyprintk=" and "console=".
#include <gtest/gtest.h>

#include "boot/setup/console.h"
#include "boot/setup/early_serial.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

class early_serial_test : public realmode_test {
 protected:
  // The members are references to the UARTs that the bus owns, so tests see the same registers
  // that the port writes reach. The bus belongs to the base class and is built before them.
  early_serial_test() : com1(bus.add_uart(0x3F8)), com2(bus.add_uart(0x2F8)), other(bus.add_uart(0x2E8)) {}
  fake_uart16550 &com1, &com2, &other;
};

TEST_F(early_serial_test, earlyprintk_forms) {
  struct {
    const char *line;
    u16 port;
    // The divisor is 115200 divided by the rate: 38400 gives 3, and the default of 9600 gives 12.
    u16 divisor;
  } cases[] = {
      {"earlyprintk=serial", 0x3F8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
      {"earlyprintk=ttyS0,38400", 0x3F8, 3},
      {"earlyprintk=ttyS2", 0x3F8, 12},
      {"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
      {"earlyprintk=serial,0x0", 0x3F8, 12},
      // Rates the UART clock cannot reach get divisor 1, never 0.
      {"earlyprintk=serial,ttyS0,230400", 0x3F8, 1},
      {"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3F8, 1},
      {"earlyprintk=ttyS1 console=uart8250,io,0x3f8,115200", 0x2F8, 12},
      {"console=uart8250,io,0x3f8,0", 0x3F8, 12},
  };
  for (const auto &c : cases) {
    setup_serial_base = 0;
    // The latches are zeroed so that a divisor left by the previous case cannot satisfy this one.
    for (fake_uart16550 *u : {&com1, &com2, &other})
      u->dll = u->dlm = 0;
    set_cmdline(c.line);
    early_console_pick();
    EXPECT_EQ(setup_serial_base, c.port) << c.line;
    fake_uart16550 &u = c.port == 0x3F8 ? com1 : c.port == 0x2F8 ? com2 : other;
    EXPECT_EQ(u.divisor(), c.divisor) << c.line;
    // Eight data bits, no parity, one stop bit. The latch access bit is clear again, so later
    // writes to the base port send characters instead of changing the divisor.
    EXPECT_EQ(u.lcr, 0x03) << c.line;
    EXPECT_EQ(u.mcr, 0x03) << c.line;
  }
}

TEST_F(early_serial_test, nothing_selected) {
  // Port 0x1002f8 would become 0x2F8 if cut to 16 bits, and at 0xfffc the eight UART registers
  // would run past port 0xFFFF. Neither may select a console.
  for (const char *line : {"console=ttyS0", "earlyprintk=vga", "quiet", "console=uart,io,0",
                           "earlyprintk=serial,0x1002f8", "console=uart,io,0xfffc,9600"}) {
    set_cmdline(line);
    early_console_pick();
    EXPECT_EQ(setup_serial_base, 0u) << line;
  }
  set_cmdline("earlyprintk=serial", 0x10'0000);
  early_console_pick();
  EXPECT_EQ(setup_serial_base, 0u);
}

TEST_F(early_serial_test, console_reads_the_rate_back) {
  com2.dll = 6;  // 19200, as a previous stage left it
  set_cmdline("console=uart,io,0x2f8");
  early_console_pick();
  EXPECT_EQ(setup_serial_base, 0x2F8u);
  // The option names no rate, so the divisor 6 is read back as 19200 and programmed as 6 again.
  EXPECT_EQ(com2.divisor(), 6);
  // An unprogrammed latch stands for the default rate rather than a
  // division by zero.
  setup_serial_base = 0;
  com2.dll = com2.dlm = 0;
  early_console_pick();
  EXPECT_EQ(com2.divisor(), 12);
}

TEST_F(early_serial_test, characters_go_to_bios_and_uart_with_cr_before_lf) {
  set_cmdline("earlyprintk=serial");
  early_console_pick();
  setup_emit_text("a\nb");
  EXPECT_EQ(machine.teletype, "a\r\nb");
  EXPECT_EQ(com1.transmitted, "a\r\nb");
  const auto calls = machine.calls_to(0x10, 0x0E);
  ASSERT_FALSE(calls.empty());
  // BX holds page 0 and colour 7, and CX a count of one, for the BIOS teletype call.
  EXPECT_EQ(calls[0].in.bx, 0x0007);
  EXPECT_EQ(calls[0].in.cx, 1);
}

TEST_F(early_serial_test, a_transmitter_that_never_empties_still_gets_the_byte) {
  com1.never_ready = true;
  set_cmdline("earlyprintk=serial");
  early_console_pick();
  // Reads made while the console was being picked are discarded, so the count covers one
  // character. The wait gives up after 0xFFFF polls, and the byte is sent anyway.
  com1.lsr_reads = 0;
  setup_emit_char('z');
  EXPECT_EQ(com1.lsr_reads, 0xFFFFu);
  EXPECT_EQ(com1.transmitted, "z");
}

}  // namespace
}  // namespace orvex::test
