#pragma once
// The end of the kernel proper's run: the last report line, the verdict on
// the isa-debug-exit port, then a halt.
#include "kernel/report_line.h"

namespace orvex::kernel {

inline constexpr u16 debug_exit_port = 0xF4;
// QEMU exits with status 2v+1: 33 for a passing run, 35 for a failing one.
inline constexpr u32 verdict_ok = 0x10;
inline constexpr u32 verdict_fail = 0x11;

void report_serial(const char *text, size_t length);
// "KP end status=ok", or "KP end status=fail reason=<reason>".
[[noreturn]] void report_finish(bool ok, const char *reason);

}  // namespace orvex::kernel
