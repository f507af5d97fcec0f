#include "boot/setup/early_serial.h"

#include "boot/lib/number.h"
#include "boot/lib/uart_rate.h"
#include "boot/setup/cmdline_query.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"

namespace orvex {
namespace {

constexpr int earlyprintk_buffer = 32;
constexpr int console_buffer = 64;
constexpr u16 ttys_ports[2] = {0x3F8, 0x2F8};
constexpr char serial_word[] = "serial";
constexpr char ttys_word[] = "ttyS";
constexpr char uart8250_io[] = "uart8250,io,";
constexpr char uart_io[] = "uart,io,";

u32 text_length(const char *s) {
  u32 n = 0;
  while (s[n])
    ++n;
  return n;
}

bool starts_with(const char *s, const char *prefix) {
  for (; *prefix; ++s, ++prefix) {
    if (*s != *prefix)
      return false;
  }
  return true;
}

int parse_rate(const char *s) {
  const int rate = static_cast<int>(parse_u64_prefix(s, nullptr, 0));
  return rate == 0 ? uart_default_baud : rate;
}

void pick_from_earlyprintk() {
  char value[earlyprintk_buffer];
  if (setup_cmdline_value("earlyprintk", value, sizeof(value)) <= 0)
    return;
  u16 port = 0;
  const char *pos = value;
  if (starts_with(pos, serial_word)) {
    port = ttys_ports[0];
    pos += text_length(serial_word);
  }
  if (*pos == ',')
    ++pos;
  if (pos == value + text_length(serial_word) + 1 && starts_with(pos, "0x")) {
    char *end;
    const u32 number = static_cast<u32>(parse_u64_prefix(pos, &end, 16));
    if (number == 0 || end == pos + 2) {
      port = ttys_ports[0];
    } else {
      port = static_cast<u16>(number);
      pos = end;
    }
  } else if (starts_with(pos, ttys_word)) {
    pos += text_length(ttys_word);
    port = ttys_ports[*pos == '1' ? 1 : 0];
    if (*pos != 0)
      ++pos;
  }
  if (*pos == ',')
    ++pos;
  const int rate = parse_rate(pos);
  if (port != 0)
    uart_early_program(port, rate);
}

int rate_from_divisor_latch(u16 port) {
  const u8 lcr = setup_io_ops.read_u8(port + uart_reg_lcr);
  setup_io_ops.write_u8(lcr | uart_lcr_dlab, port + uart_reg_lcr);
  const u8 low = setup_io_ops.read_u8(port + uart_reg_data);
  const u8 high = setup_io_ops.read_u8(port + uart_reg_ier);
  setup_io_ops.write_u8(lcr, port + uart_reg_lcr);
  return uart_baud_from_divisor(u32{high} << 8 | low);
}

void pick_from_console() {
  char value[console_buffer];
  if (setup_cmdline_value("console", value, sizeof(value)) <= 0)
    return;
  const char *pos;
  if (starts_with(value, uart8250_io))
    pos = value + text_length(uart8250_io);
  else if (starts_with(value, uart_io))
    pos = value + text_length(uart_io);
  else
    return;
  char *end;
  const u16 port = static_cast<u16>(parse_u64_prefix(pos, &end, 0));
  if (port == 0)
    return;
  const int rate = *end == ',' ? parse_rate(end + 1) : rate_from_divisor_latch(port);
  uart_early_program(port, rate);
}

}  // namespace

void uart_early_program(u16 port, int rate) {
  setup_io_ops.write_u8(uart_lcr_8n1, port + uart_reg_lcr);
  setup_io_ops.write_u8(0, port + uart_reg_ier);
  setup_io_ops.write_u8(0, port + uart_reg_fcr);
  setup_io_ops.write_u8(uart_mcr_dtr_rts, port + uart_reg_mcr);
  const u16 divisor = uart_divisor_for(rate);
  const u8 lcr = setup_io_ops.read_u8(port + uart_reg_lcr);
  setup_io_ops.write_u8(lcr | uart_lcr_dlab, port + uart_reg_lcr);
  setup_io_ops.write_u8(divisor & 0xFF, port + uart_reg_data);
  setup_io_ops.write_u8(divisor >> 8, port + uart_reg_ier);
  setup_io_ops.write_u8(lcr & ~uart_lcr_dlab, port + uart_reg_lcr);
  setup_serial_base = port;
}

void early_console_pick() {
  pick_from_earlyprintk();
  if (setup_serial_base == 0)
    pick_from_console();
}

}  // namespace orvex
