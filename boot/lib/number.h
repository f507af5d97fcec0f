#pragma once
// Unsigned number parsers. Digits are 0-9, a-f and A-F whatever the base (a
// letter after f never counts); a digit not below the base ends the number.
#include "boot/lib/c_name.h"
#include "orvex/types.h"

namespace orvex {

// Parses a leading unsigned number and stores the first unused byte in *end
// (when end is not null). Base 0 picks 16 after "0x" followed by a digit, 8
// after a leading 0, else 10; base 16 skips a leading "0x" whatever follows.
// No blanks or signs are skipped and the value wraps modulo 2^64.
u64 parse_u64_prefix(const char *s, char **end, unsigned int base) BOOT_C_NAME(parse_u64_prefix);

// Whole-string conversion: one optional '+', the number, at most one line
// feed. 0 with *res set, or -err::range (overflow), then -err::inval (no
// digits, trailing bytes); *res is untouched on failure.
int kstrtoull(const char *s, unsigned int base, u64 *res) BOOT_C_NAME(kstrtoull);

#if __SIZEOF_LONG__ == 8
int _kstrtoul(const char *s, unsigned int base, unsigned long *res) BOOT_C_NAME(_kstrtoul);
#endif

}  // namespace orvex
