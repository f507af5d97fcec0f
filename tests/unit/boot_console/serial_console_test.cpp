/*
 * Tests how the early serial console is chosen from the command line, programmed and written to,
 * using fake UARTs on a fake port bus. The fixture points the global boot parameters at its own
 * copy; a test then sets a command line and runs early_console_setup, or sets the console base
 * directly. Results are read from the fake UART's registers, its transmitted bytes and the bus's
 * ordered access log.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/common/port_io.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/console/early_console.h"
#include "boot/decompressor/console/serial_console.h"
#include "orvex/boot_params.h"
#include "tests/support/fake_port_bus.h"

namespace orvex {
namespace {

using test::fake_port_bus;
using test::fake_uart16550;
using test::port_access;

class SerialConsole : public ::testing::Test {
 protected:
  SerialConsole() : com1(bus.add_uart(0x3F8)), com2(bus.add_uart(0x2F8)) {
    bp = {};
    boot_params_ptr = &bp;
    port_io_install_defaults();
    serial_console_reset();
  }
  // The console base, port functions and boot parameter pointer are globals that outlive the
  // fixture; without this the next test would inherit them, with a pointer to a dead bp.
  ~SerialConsole() override {
    serial_console_reset();
    port_io_reset();
    boot_params_ptr = nullptr;
  }
  void set_cmdline(const std::string &text) {
    // The boot parameters hold only the address, so the text is kept in a member that lives as
    // long as the fixture.
    cmdline = text;
    boot_params_set_cmd_line_ptr(&bp, reinterpret_cast<u64>(cmdline.c_str()));
  }
  fake_uart16550 *uart_at(u32 base) {
    if (base == 0x3F8)
      return &com1;
    if (base == 0x2F8)
      return &com2;
    return nullptr;
  }

  // Must be declared before com1 and com2: members are initialised in declaration order, and both
  // references come from bus.
  fake_port_bus bus;
  fake_uart16550 &com1;
  fake_uart16550 &com2;
  boot_params bp;
  std::string cmdline;
};

// What a command line should lead to. The divisor is 115200 divided by the baud rate: 9600 gives
// 12, 38400 gives 3.
struct console_case {
  const char *cmdline;
  u32 port;  // 0: no serial console, and no port touched
  u16 divisor;
};

class ConsoleOptionForms : public SerialConsole, public ::testing::WithParamInterface<console_case> {};

TEST_P(ConsoleOptionForms, ProgramsThePortTheOptionsName) {
  const console_case &c = GetParam();
  set_cmdline(c.cmdline);
  early_console_setup();

  EXPECT_EQ(serial_console_base, c.port);
  if (c.port == 0) {
    EXPECT_TRUE(bus.log.empty());
    return;
  }
  fake_uart16550 *uart = uart_at(c.port);
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(uart->divisor(), c.divisor);
  EXPECT_EQ(uart->lcr, 0x03);  // 8N1, latch closed again
  EXPECT_EQ(uart->mcr, 0x03);
  EXPECT_EQ(uart->ier, 0x00);
  EXPECT_EQ(uart->fcr, 0x00);
}

// The cases also fix which option wins: the last earlyprintk counts, a serial earlyprintk beats
// console=uart, and earlyprintk=vga leaves console=uart in force. Rates may be hexadecimal, so
// 0x4b00 is 19200 and gives 6. An unknown ttyS number or port 0x0 after serial falls back to
// 0x3F8. Ports are refused rather than truncated: 0x103f8 would otherwise become 0x3f8, and 0xfffc
// leaves no room for eight registers below 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConsoleOptionForms,
    ::testing::Values(
        console_case{"earlyprintk=serial", 0x3F8, 12},
        console_case{"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
        console_case{"earlyprintk=serial,0x2f8,57600", 0x2F8, 2},
        console_case{"earlyprintk=ttyS0,115200", 0x3F8, 1},
        console_case{"earlyprintk=ttyS1", 0x2F8, 12},
        console_case{"earlyprintk=ttyS2", 0x3F8, 12},
        console_case{"earlyprintk=ttyS", 0x3F8, 12},
        console_case{"earlyprintk=serial,0x0", 0x3F8, 12},
        console_case{"earlyprintk=,ttyS1,38400", 0x2F8, 3},
        console_case{"earlyprintk=ttyS1,0x4b00", 0x2F8, 6},
        console_case{"earlyprintk=ttyS0 earlyprintk=ttyS1,19200", 0x2F8, 6},
        console_case{"console=uart8250,io,0x3f8,115200n8", 0x3F8, 1},
        console_case{"console=uart8250,io,0x3f8,0", 0x3F8, 12},
        console_case{"console=uart,io,0x2f8,19200", 0x2F8, 6},
        console_case{"earlyprintk=vga console=uart,io,0x2f8,9600", 0x2F8, 12},
        console_case{"earlyprintk=serial,ttyS1 console=uart,io,0x3f8,115200", 0x2F8, 12},
        console_case{"console=uart8250,io,0", 0, 0},
        console_case{"console=ttyS0,115200", 0, 0},
        console_case{"earlyprintk=vga", 0, 0},
        console_case{"quiet", 0, 0},
        // Rates the UART cannot divide down to: the fastest it has, never divisor 0.
        console_case{"earlyprintk=ttyS0,230400", 0x3F8, 1},
        console_case{"earlyprintk=ttyS0,4294967296", 0x3F8, 1},
        console_case{"console=uart,io,0x3f8,0x100000000", 0x3F8, 1},
        // Ports whose registers do not fit the 16-bit I/O space touch nothing.
        console_case{"earlyprintk=serial,0x1002f8,9600", 0, 0},
        console_case{"earlyprintk=serial,0xfffc", 0, 0},
        console_case{"console=uart8250,io,0x103f8,115200", 0, 0}));

TEST_F(SerialConsole, SetupWritesTheRegistersInOrder) {
  serial_port_setup(0x3F8, 9600);
  // Offsets 0 and 1 hold the divisor only while bit 7 of the line control register at 0x3FB is
  // set. So 0x3F9 first takes 0 as interrupt enable, then, after 0x83 opens the latch, 0 as the
  // divisor's high byte above 0x0C. The last write closes the latch, so that 0x3F8 carries data
  // again.
  const std::vector<port_access> expected = {
      {port_access::out8, 0x3FB, 0x03}, {port_access::out8, 0x3F9, 0x00}, {port_access::out8, 0x3FA, 0x00},
      {port_access::out8, 0x3FC, 0x03}, {port_access::in8, 0x3FB, 0x03},  {port_access::out8, 0x3FB, 0x83},
      {port_access::out8, 0x3F8, 0x0C}, {port_access::out8, 0x3F9, 0x00}, {port_access::out8, 0x3FB, 0x03},
  };
  EXPECT_EQ(bus.log, expected);
  EXPECT_EQ(serial_console_base, 0x3F8u);
}

// With no rate in the option, setup takes it from the divisor already in the UART: 115200 / 3 is
// 38400, which is programmed back as 3.
TEST_F(SerialConsole, RateReadBackFromTheDivisorLatch) {
  com2.dll = 3;  // a loader left 38400 programmed
  set_cmdline("console=uart,io,0x2f8");
  early_console_setup();
  EXPECT_EQ(serial_console_base, 0x2F8u);
  EXPECT_EQ(com2.divisor(), 3);
  // The read-back opened the latch and restored the line control exactly.
  const std::vector<port_access> readback(bus.log.begin(), bus.log.begin() + 5);
  // Line control reads 0 here, so 0x80 is that value with the latch bit added, and the final 0
  // puts it back.
  const std::vector<port_access> expected = {
      {port_access::in8, 0x2FB, 0x00}, {port_access::out8, 0x2FB, 0x80}, {port_access::in8, 0x2F8, 0x03},
      {port_access::in8, 0x2F9, 0x00}, {port_access::out8, 0x2FB, 0x00},
  };
  EXPECT_EQ(readback, expected);
}

// The latch holds zero, which gives no rate to compute, so setup uses 9600, divisor 12.
TEST_F(SerialConsole, UnprogrammedLatchFallsBackToTheDefaultRate) {
  set_cmdline("console=uart,io,0x2f8");
  early_console_setup();
  EXPECT_EQ(serial_console_base, 0x2F8u);
  EXPECT_EQ(com2.divisor(), 12);
}

// 115200 / 115201 rounds down to 0 and is raised to 1. A rate of 1 would need 115200, which is
// 0x1C200 and does not fit 16 bits, so it is held at 0xFFFF instead of wrapping to 0xC200. Zero
// and negative rates get the default's 12.
TEST(SerialDivisor, NeverZeroAndNeverTruncated) {
  EXPECT_EQ(serial_divisor_for(115200), 1);
  EXPECT_EQ(serial_divisor_for(9600), 12);
  EXPECT_EQ(serial_divisor_for(115201), 1);
  EXPECT_EQ(serial_divisor_for(0), 12);
  EXPECT_EQ(serial_divisor_for(-5), 12);
  EXPECT_EQ(serial_divisor_for(1), 0xFFFF);
}

TEST_F(SerialConsole, LineFeedsGoOutWithCarriageReturns) {
  // Setting the base directly skips the port setup. The zeroed boot parameters give no VGA
  // geometry, so only the UART gets the text.
  serial_console_base = 0x3F8;
  console_write("A\nB");
  EXPECT_EQ(com1.transmitted, "A\r\nB");
}

TEST_F(SerialConsole, WaitsForTheTransmitterBetweenBytes) {
  serial_console_base = 0x3F8;
  com1.busy_polls = 3;
  console_write("ab");
  EXPECT_EQ(com1.transmitted, "ab");
  // The second byte takes three busy reads and a fourth that finds the transmitter ready.
  EXPECT_EQ(com1.lsr_reads, 1u + 4u);  // ready at once, then three busy polls
}

// Polling is bounded and the byte is then written anyway, so a UART that never reports ready
// delays the boot but cannot hang it.
TEST_F(SerialConsole, ADeadUartIsWrittenAfterTheLastPoll) {
  serial_console_base = 0x3F8;
  com1.never_ready = true;
  serial_put_char('x');
  EXPECT_EQ(com1.lsr_reads, 0xFFFFu);
  EXPECT_EQ(com1.transmitted, "x");
}

}  // namespace
}  // namespace orvex
