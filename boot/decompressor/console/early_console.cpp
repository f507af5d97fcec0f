#include "boot/decompressor/console/early_console.h"

#include "boot/common/cmdline_lookup.h"
#include "boot/common/port_io.h"
#include "boot/decompressor/console/serial_console.h"
#include "boot/lib/number.h"
#include "boot/lib/string.h"
#include "boot/lib/uart_rate.h"

namespace orvex {

namespace {

constexpr int earlyprintk_buffer_size = 32;
constexpr int console_buffer_size = 64;
constexpr u16 ttys_ports[] = {0x3F8, 0x2F8};
constexpr char serial_word[] = "serial";
constexpr char ttys_word[] = "ttyS";
constexpr char uart8250_io[] = "uart8250,io,";
constexpr char uart_io[] = "uart,io,";

template <size_t n>
constexpr size_t text_length(const char (&)[n]) {
  return n - 1;
}

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A parsed rate as serial_port_setup takes it; 0 means "no rate given".
int baud_from(u64 value) {
  if (value == 0)
    return uart::default_baud;
  return value > uart::clock_baud ? static_cast<int>(uart::clock_baud) : static_cast<int>(value);
}

int parse_baud(const char *text) {
  return baud_from(parse_u64_prefix(text, nullptr, 0));
}

void setup_from_earlyprintk() {
  char value[earlyprintk_buffer_size];
  if (cmdline_find_value("earlyprintk", value, sizeof(value)) <= 0)
    return;

  u64 port = 0;
  const char *pos = value;
  bool explicit_port = false;
  if (starts_with(value, serial_word)) {
    port = uart::default_port;
    pos = value + text_length(serial_word);
    if (*pos == ',') {
      ++pos;
      if (starts_with(pos, "0x")) {
        char *end;
        const u64 given = parse_u64_prefix(pos, &end, 16);
        if (given != 0) {
          port = given;
          pos = end;
        }
        explicit_port = true;
      }
    }
  } else if (*value == ',') {
    pos = value + 1;
  }

  if (!explicit_port && starts_with(pos, ttys_word)) {
    pos += text_length(ttys_word);
    port = ttys_ports[*pos == '1' ? 1 : 0];
    if (*pos != '\0')
      ++pos;
  }

  if (*pos == ',')
    ++pos;
  const int baud = parse_baud(pos);
  // A port beyond the 16-bit I/O space would be cut into another device's.
  if (serial_port_usable(port))
    serial_port_setup(static_cast<int>(port), baud);
}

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
  const char *pos;
  if (starts_with(value, uart8250_io))
    pos = value + text_length(uart8250_io);
  else if (starts_with(value, uart_io))
    pos = value + text_length(uart_io);
  else
    return;

  char *end;
  const u64 port = parse_u64_prefix(pos, &end, 0);
  if (!serial_port_usable(port))
    return;
  const u16 base = static_cast<u16>(port);
  const int baud = *end == ',' ? parse_baud(end + 1) : baud_from_divisor_latch(base);
  serial_port_setup(base, baud);
}

}  // namespace

void early_console_setup() {
  setup_from_earlyprintk();
  if (serial_console_base == 0)
    setup_from_console();
}

}  // namespace orvex
