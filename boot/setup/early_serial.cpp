/*
 * Chooses a serial port and speed from the command line and programs the UART for the console.
 * "earlyprintk" is tried first, and "console" is consulted only if setup_serial_base is still 0
 * afterwards. That variable is both the result of the choice and the switch that turns on serial
 * output.
 */
#include "boot/setup/early_serial.h"

#include "boot/lib/serial_options.h"
#include "boot/lib/uart_rate.h"
#include "boot/setup/cmdline_query.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"

namespace orvex {
namespace {

constexpr int earlyprintk_buffer = 32;
constexpr int console_buffer = 64;

// Ports beyond the 16-bit I/O space are refused, not cut into another
// device's.
void program_if_usable(u64 port, int rate) {
  if (uart_port_usable(port))
    uart_early_program(static_cast<u16>(port), rate);
}

void pick_from_earlyprintk() {
  char value[earlyprintk_buffer];
  if (setup_cmdline_value("earlyprintk", value, sizeof(value)) <= 0)
    return;
  const serial_choice choice = serial_choice_from_earlyprintk(value);
  program_if_usable(choice.port, choice.baud);
}

// While DLAB is set, the data and interrupt-enable registers show the divisor's low and high
// bytes. The old line control value must be restored, or later data writes would change the speed.
// High 0x01 and low 0x80 give divisor 384.
int rate_from_divisor_latch(u16 port) {
  const u8 lcr = setup_io_ops.read_u8(port + uart::reg_lcr);
  setup_io_ops.write_u8(lcr | uart::lcr_dlab, port + uart::reg_lcr);
  const u8 low = setup_io_ops.read_u8(port + uart::reg_data);
  const u8 high = setup_io_ops.read_u8(port + uart::reg_ier);
  setup_io_ops.write_u8(lcr, port + uart::reg_lcr);
  return uart_baud_from_divisor(u32{high} << 8 | low);
}

void pick_from_console() {
  char value[console_buffer];
  if (setup_cmdline_value("console", value, sizeof(value)) <= 0)
    return;
  u64 port;
  const char *rate;
  // The port is checked here already because, without a rate, the divisor latch is read from it
  // before program_if_usable() runs.
  if (!serial_port_from_console(value, &port, &rate) || !uart_port_usable(port))
    return;
  program_if_usable(port, rate ? serial_rate_from_text(rate) : rate_from_divisor_latch(static_cast<u16>(port)));
}

}  // namespace

// Interrupts are turned off before DLAB is set, since the same register then holds the divisor's
// high byte.
void uart_early_program(u16 port, int rate) {
  setup_io_ops.write_u8(uart::lcr_8n1, port + uart::reg_lcr);
  setup_io_ops.write_u8(0, port + uart::reg_ier);
  setup_io_ops.write_u8(0, port + uart::reg_fcr);
  setup_io_ops.write_u8(uart::mcr_dtr_rts, port + uart::reg_mcr);
  const u16 divisor = uart_divisor_for(rate);
  const u8 lcr = setup_io_ops.read_u8(port + uart::reg_lcr);
  setup_io_ops.write_u8(lcr | uart::lcr_dlab, port + uart::reg_lcr);
  setup_io_ops.write_u8(divisor & 0xFF, port + uart::reg_data);
  setup_io_ops.write_u8(divisor >> 8, port + uart::reg_ier);
  setup_io_ops.write_u8(lcr & ~uart::lcr_dlab, port + uart::reg_lcr);
  // Set last, so the console does not send to a port that is still being programmed.
  setup_serial_base = port;
}

void early_console_pick() {
  pick_from_earlyprintk();
  if (setup_serial_base == 0)
    pick_from_console();
}

}  // namespace orvex
