/*
 * Sends text to the serial port, if its base is set, and then to the VGA screen. Numbers and
 * warnings go through console_write, and both fatal routines end in boot_fatal, which never
 * returns. Formatted messages are built in one static buffer shared by all calls.
 */
#include "boot/decompressor/console/boot_console.h"

#include "boot/decompressor/console/serial_console.h"
#include "boot/decompressor/console/vga_console.h"
#include "boot/lib/vsnprintf.h"
#include "orvex/x86_insn.h"

namespace orvex {

namespace {

constexpr int max_digits = 79;
constexpr char digit_chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr u32 max_base = sizeof(digit_chars) - 1;

char fatal_printf_buffer[fatal_printf_buffer_size];

}  // namespace

void console_write(const char *text) {
  if (serial_console_base != 0) {
    for (const char *p = text; *p != '\0'; ++p) {
      // A serial terminal needs the carriage return to go back to the first column.
      if (*p == '\n')
        serial_put_char('\r');
      serial_put_char(*p);
    }
  }
  vga_write(text);
}

void console_write_number(u64 value, u32 base, int min_digits) {
  // Base 0 would divide by zero and base 1 would never shrink the value.
  if (base < 2 || base > max_base)
    base = 10;
  if (min_digits > max_digits)
    min_digits = max_digits;
  char digits[max_digits + 1];
  int pos = max_digits;
  digits[pos] = '\0';
  int count = 0;
  // Digits come out lowest first, so the array fills backwards: 255 in base 16 gives ff, padded to
  // 00ff for min_digits 4. Zero still yields one digit.
  do {
    digits[--pos] = digit_chars[value % base];
    value /= base;
    ++count;
  } while (value != 0 && pos > 0);
  while (count < min_digits && pos > 0) {
    digits[--pos] = '0';
    ++count;
  }
  console_write(&digits[pos]);
}

void console_write_hex(u64 value) { console_write_number(value, 16, 16); }

void boot_warn(const char *text) {
  console_write("\n\n");
  console_write(text);
  console_write("\n\n");
}

void boot_fatal(const char *text) {
  boot_warn(text);
  console_write(boot_halted_suffix);
  // The interrupt flag is left as it is.
  boot_halt_forever();
}

void fatal_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  boot_vsnprintf(fatal_printf_buffer, sizeof(fatal_printf_buffer), format, args);
  va_end(args);
  size_t len = 0;
  while (len < sizeof(fatal_printf_buffer) - 1 && fatal_printf_buffer[len] != '\0')
    ++len;
  fatal_printf_buffer[len] = '\0';
  // boot_warn adds its own line feeds after the text.
  if (len > 0 && fatal_printf_buffer[len - 1] == '\n')
    fatal_printf_buffer[len - 1] = '\0';
  boot_fatal(fatal_printf_buffer);
}

}  // namespace orvex
