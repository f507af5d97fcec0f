#pragma once
// The kernel proper's log: each message becomes one report line
// "KP log <message>", its trailing line feed dropped.
#include "orvex/types.h"

namespace orvex::kernel {

void kernel_log_line(const char *message);
// Formats with the boot formatter, then logs; returns the formatted length.
int kernel_vlog(const char *fmt, va_list ap);

}  // namespace orvex::kernel
