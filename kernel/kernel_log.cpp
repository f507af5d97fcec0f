/*
 * Formats messages into a fixed stack buffer and writes each to the serial port behind a common
 * prefix.
 */
#include "kernel/kernel_log.h"

#include "boot/lib/string.h"
#include "boot/lib/vsnprintf.h"
#include "kernel/serial.h"

namespace orvex::kernel {
namespace {

constexpr char log_prefix[] = "KP log ";
constexpr u32 log_capacity = 512;

}  // namespace

void kernel_log_line(const char *message) {
  size_t n = strlen(message);
  // Drops one line feed at most; the length test keeps an empty message from being read before its
  // start.
  if (n > 0 && message[n - 1] == '\n')
    --n;
  serial_write(log_prefix, sizeof(log_prefix) - 1);
  serial_write(message, n);
  serial_write("\n", 1);
}

int kernel_vlog(const char *fmt, va_list ap) {
  char text[log_capacity];
  int n = boot_vsnprintf(text, sizeof(text), fmt, ap);
  kernel_log_line(text);
  return n;
}

}  // namespace orvex::kernel
