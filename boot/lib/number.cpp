/*
 * Turns digits into a 64-bit value in two ways that share one set of base and digit rules. Both
 * settle the base and the first digit before looping. The prefix parser then stops at the first
 * foreign byte and lets the value wrap, while the whole-string converter tracks overflow and
 * refuses leftovers.
 */
#include "boot/lib/number.h"

#include "orvex/errno.h"

namespace orvex {

namespace {

constexpr int not_a_digit = -1;
constexpr unsigned int octal = 8;
constexpr unsigned int decimal = 10;
constexpr unsigned int hexadecimal = 16;
constexpr int letter_digit_base = 10;

int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + letter_digit_base;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + letter_digit_base;
  return not_a_digit;
}

bool is_digit_in_base(char c, unsigned int base) {
  const int d = digit_value(c);
  return d != not_a_digit && static_cast<unsigned int>(d) < base;
}

bool is_hex_prefix(const char *s) {
  return s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Settles the base from the prefix rules and returns where the digits start.
const char *apply_base_prefix(const char *s, unsigned int *base) {
  if (*base == 0) {
    if (s[0] != '0') {
      *base = decimal;
      return s;
    }
    // s[2] is read only once s[1] proved to be an x, so the test cannot run past the NUL. "0xg"
    // fails here and parses as octal 0, ending at the x.
    if (is_hex_prefix(s) && digit_value(s[2]) != not_a_digit) {
      *base = hexadecimal;
      return s + 2;
    }
    *base = octal;
    // The 0 stays among the digits, so a lone "0" still counts as a number.
    return s;
  }
  if (*base == hexadecimal && is_hex_prefix(s))
    return s + 2;
  return s;
}

}  // namespace

u64 parse_u64_prefix(const char *s, char **end, unsigned int base) {
  s = apply_base_prefix(s, &base);
  u64 value = 0;
  for (; is_digit_in_base(*s, base); ++s)
    value = value * base + static_cast<u64>(digit_value(*s));
  if (end != nullptr)
    *end = const_cast<char *>(s);
  return value;
}

int kstrtoull(const char *s, unsigned int base, u64 *res) {
  if (*s == '+')
    ++s;
  const char *const digits = apply_base_prefix(s, &base);
  const char *p = digits;
  u64 value = 0;
  bool overflowed = false;
  // The overflow builtins need no division, which 16-bit code cannot afford,
  // and catch the overflow in every base, not only up to 16.
  for (; is_digit_in_base(*p, base); ++p) {
    // 18446744073709551616 passes the multiplications and overflows on adding the final 6; |=
    // keeps that result through later digits.
    overflowed |= __builtin_mul_overflow(value, static_cast<u64>(base), &value);
    overflowed |= __builtin_add_overflow(value, static_cast<u64>(digit_value(*p)), &value);
  }
  if (overflowed)
    return -err::range;
  // Reached by an empty string and, in base 16, by "0x" alone.
  if (p == digits)
    return -err::inval;
  if (*p == '\n')
    ++p;
  if (*p != 0)
    return -err::inval;
  *res = value;
  return 0;
}

#if __SIZEOF_LONG__ == 8
static_assert(__is_same(unsigned long, u64), "_kstrtoul shares kstrtoull's result type");

int _kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  return kstrtoull(s, base, res);
}
#endif

}  // namespace orvex
