#pragma once
// The real-mode console: BIOS teletype, and a 16550 UART when one was asked
// for; a small printf-style formatter.
#include "orvex/types.h"

namespace orvex {

void setup_emit_char(int ch);
void setup_emit_text(const char *text);

// Formats into buffer; returns the length before the NUL. text_format has no
// size limit (the caller's buffer must hold the result); the bounded form
// stores at most size - 1 characters and the NUL, and returns the full length.
int text_format(char *buffer, const char *format, va_list args);
int text_format_bounded(char *buffer, u32 size, const char *format, va_list args);
int text_format_to(char *buffer, const char *format, ...);
// Formats into a stack buffer of setup_print_buffer_size bytes and prints it;
// longer output is cut. Returns the full length.
int text_print(const char *format, ...);
inline constexpr u32 setup_print_buffer_size = 256;

}  // namespace orvex
