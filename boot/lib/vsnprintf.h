#pragma once
// The boot image's printf-style formatter: integers of 8 to 64 bits, byte
// strings and characters, and UTF-16 strings and characters converted to UTF-8
// on the fly. No floating point and no %n; an unknown conversion ends the
// output. It allocates nothing, never stores past size and always terminates
// the output when size is not 0.
#include "orvex/types.h"

namespace orvex {

// Returns the length of the complete output without the NUL (which may exceed
// size - 1), saturated at 0x7fffffff: output past that many characters is
// dropped. Every conversion takes its value as the next machine word of the
// argument list (narrower integers are narrowed from the word); '*' takes an int.
int boot_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

// No printf format attribute: "%ls" takes UTF-16 strings, which the compiler's
// format checking would flag as the wrong wide type.
int boot_snprintf(char *buf, size_t size, const char *fmt, ...);

// Building blocks of the decimal conversion, visible for tests.

// Writes value (below 10,000) as exactly four digits into the bytes before end.
void put_dec4(char *end, u32 value);
// Writes the last four decimal digits of value before end; returns value / 10,000.
u32 put_dec4_divide(char *end, u32 value);
// Reads a field width or precision at *fmt: decimal digits (saturating at
// 0x7fffffff), or '*' taking the next int argument; 0 without moving otherwise.
int fmt_parse_int(const char **fmt, va_list *ap);

}  // namespace orvex
