/*
 * Prints text through the BIOS teletype and, once setup_serial_base is nonzero, repeats each
 * character on that UART.
 */
#include "boot/setup/console.h"

#include "boot/lib/uart_rate.h"
#include "boot/setup/bios.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"

namespace orvex {

void setup_emit_char(int ch) {
  // The carriage return goes out first, on both outputs; the recursion is one level deep.
  if (ch == '\n')
    setup_emit_char('\r');
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x0E;
  r.al = static_cast<u8>(ch);
  r.bx = 0x0007;  // page 0, grey on black
  r.cx = 1;
  bios_trap_call(bios_int_video, &r, nullptr);

  if (setup_serial_base == 0)
    return;
  const u16 base = static_cast<u16>(setup_serial_base);
  // The wait is bounded, and the character is written even when it runs out, so a dead UART slows
  // printing but cannot hang it.
  for (u32 polls = 0; polls < uart_ready_polls; ++polls) {
    if (setup_io_ops.read_u8(base + uart::reg_lsr) & uart::lsr_thr_empty)
      break;
    setup_cpu_pause();
  }
  setup_io_ops.write_u8(static_cast<u8>(ch), base + uart::reg_data);
}

void setup_emit_text(const char *text) {
  while (*text)
    setup_emit_char(static_cast<u8>(*text++));
}

int text_print(const char *format, ...) {
  char buffer[setup_print_buffer_size];
  va_list args;
  va_start(args, format);
  const int n = text_format_bounded(buffer, sizeof(buffer), format, args);
  va_end(args);
  setup_emit_text(buffer);
  return n;
}

}  // namespace orvex
