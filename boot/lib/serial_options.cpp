/*
 * Splits serial console option values into a port and a rate by moving a cursor through the text:
 * each recognised piece is consumed, and what remains is taken as the rate. No hardware is touched
 * here, and a value of unknown form yields port 0 or false.
 */
#include "boot/lib/serial_options.h"

#include "boot/lib/number.h"
#include "boot/lib/uart_rate.h"

namespace orvex {
namespace {

constexpr char serial_word[] = "serial";
constexpr char ttys_word[] = "ttyS";
constexpr char uart8250_io[] = "uart8250,io,";
constexpr char uart_io[] = "uart,io,";

// The text after prefix, or nullptr when text does not start with it.
const char *after(const char *text, const char *prefix) {
  for (; *prefix; ++text, ++prefix) {
    if (*text != *prefix)
      return nullptr;
  }
  return text;
}

}  // namespace

int serial_rate_from_text(const char *text) {
  const u64 value = parse_u64_prefix(text, nullptr, 0);
  if (value == 0)
    return uart_default_baud;
  // Compared as u64 before narrowing, so a huge number cannot turn into a negative int.
  return value > uart::clock_baud ? static_cast<int>(uart::clock_baud) : static_cast<int>(value);
}

serial_choice serial_choice_from_earlyprintk(const char *value) {
  u64 port = 0;
  const char *pos = value;
  bool explicit_port = false;
  if (const char *rest = after(value, serial_word)) {
    port = uart_ports[0];
    pos = rest;
    if (*pos == ',') {
      ++pos;
      if (after(pos, "0x")) {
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
  if (!explicit_port) {
    if (const char *rest = after(pos, ttys_word)) {
      pos = rest;
      // "ttyS1,115200" takes the second port; the digit and then the comma are stepped over,
      // leaving "115200".
      port = uart_ports[*pos == '1' ? 1 : 0];
      // A bare "ttyS" has no digit to skip, and the cursor must stay on the NUL.
      if (*pos != '\0')
        ++pos;
    }
  }
  if (*pos == ',')
    ++pos;
  return {port, serial_rate_from_text(pos)};
}

bool serial_port_from_console(const char *value, u64 *port, const char **rate) {
  const char *pos = after(value, uart8250_io);
  if (pos == nullptr)
    pos = after(value, uart_io);
  if (pos == nullptr)
    return false;
  char *end;
  *port = parse_u64_prefix(pos, &end, 0);
  *rate = *end == ',' ? end + 1 : nullptr;
  return true;
}

}  // namespace orvex
