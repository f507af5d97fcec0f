#pragma once
// Console output and error reporting of the decompressor: serial copy first,
// then the VGA text screen.
#include "orvex/types.h"

namespace orvex {

inline constexpr char boot_halted_suffix[] = " -- System halted";
inline constexpr u32 fatal_printf_buffer_size = 1024;

void console_write(const char *text);
// Digits 0-9 then a-z, left-padded with '0' to `min_digits` (at most 79).
void console_write_number(u64 value, u32 base, int min_digits);
void console_write_hex(u64 value);

// "\n\n", the text, "\n\n".
void boot_warn(const char *text);
// boot_warn, then the halted suffix, then halts for ever.
[[noreturn]] void boot_fatal(const char *text);
// Formats into a 1 KiB buffer, drops one trailing line feed, then boot_fatal.
[[noreturn]] void fatal_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvex
