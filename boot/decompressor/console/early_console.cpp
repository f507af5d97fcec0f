/*
 * Picks and programs the serial port for early output. Both attempts copy an option's text into a
 * stack buffer, have it parsed into a port and rate, and pass these to serial_port_setup if the
 * port is usable. Success shows only in serial_console_base, which that call sets and
 * early_console_setup tests before it tries the second option.
 */
#include "boot/decompressor/console/early_console.h"

#include "boot/common/cmdline_lookup.h"
#include "boot/common/port_io.h"
#include "boot/decompressor/console/serial_console.h"
#include "boot/lib/serial_options.h"
#include "boot/lib/uart_rate.h"

namespace orvex {

namespace {

constexpr int earlyprintk_buffer_size = 32;
constexpr int console_buffer_size = 64;

void setup_from_earlyprintk() {
  char value[earlyprintk_buffer_size];
  if (cmdline_find_value("earlyprintk", value, sizeof(value)) <= 0)
    return;
  const serial_choice choice = serial_choice_from_earlyprintk(value);
  // A port beyond the 16-bit I/O space would be cut into another device's.
  if (serial_port_usable(choice.port))
    serial_port_setup(static_cast<int>(choice.port), choice.baud);
}

// DLAB swaps the data and interrupt-enable registers for the divisor latch, so LCR is saved,
// changed and put back. A high byte of 0x01 and a low byte of 0x80 give divisor 0x0180, or 384.
int baud_from_divisor_latch(u16 port) {
  const u8 lcr = port_io_ops.read_u8(port + uart::reg_lcr);
  port_io_ops.write_u8(lcr | uart::lcr_dlab, port + uart::reg_lcr);
  const u8 low = port_io_ops.read_u8(port + uart::reg_data);
  const u8 high = port_io_ops.read_u8(port + uart::reg_ier);
  port_io_ops.write_u8(lcr, port + uart::reg_lcr);
  const u32 divisor = static_cast<u32>(high) << 8 | low;
  // An unprogrammed latch reads 0: fall back to the default rate.
  return uart_baud_from_divisor(divisor);
}

void setup_from_console() {
  char value[console_buffer_size];
  if (cmdline_find_value("console", value, sizeof(value)) <= 0)
    return;
  u64 port;
  const char *rate;
  if (!serial_port_from_console(value, &port, &rate) || !serial_port_usable(port))
    return;
  const u16 base = static_cast<u16>(port);
  // With no rate in the text, the programmed one is read back first, before serial_port_setup
  // overwrites the latch.
  serial_port_setup(base, rate ? serial_rate_from_text(rate) : baud_from_divisor_latch(base));
}

}  // namespace

void early_console_setup() {
  setup_from_earlyprintk();
  if (serial_console_base == 0)
    setup_from_console();
}

}  // namespace orvex
