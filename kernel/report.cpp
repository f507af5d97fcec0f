/*
 * Sends report text to the serial port and ends the run with a status line, a verdict and a halt.
 */
#include "kernel/report.h"

#include "kernel/arch.h"
#include "kernel/serial.h"

namespace orvex::kernel {

void report_serial(const char *text, size_t length) { serial_write(text, length); }

void report_finish(bool ok, const char *reason) {
  report_line line;
  report_begin(&line, "end");
  report_text(&line, "status", ok ? "ok" : "fail");
  if (!ok) {
    report_text(&line, "reason", reason);
  }
  report_emit(&line, report_serial);
  // This write makes QEMU exit, so the line must go out first.
  outl(debug_exit_port, ok ? verdict_ok : verdict_fail);
  kernel_halt_forever();
}

}  // namespace orvex::kernel
