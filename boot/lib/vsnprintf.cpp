// The formatter runs before any set-up and inside exception handlers, so it
// uses no division instructions (decimal digits come from 16-bit pieces and
// multiply-shift reciprocals) and keeps all its state on the stack.
#include "boot/lib/vsnprintf.h"

#include "boot/lib/string.h"
#include "boot/lib/unicode.h"

namespace orvex {

static_assert(sizeof(unsigned long) == sizeof(u64), "arguments are read as 64-bit machine words");

namespace {

// Per-conversion flags, one bit each.
constexpr u32 flag_zeropad = 1u << 0;
constexpr u32 flag_sign = 1u << 1;
constexpr u32 flag_plus = 1u << 2;
constexpr u32 flag_space = 1u << 3;
constexpr u32 flag_left = 1u << 4;
constexpr u32 flag_lowercase = 1u << 5;
constexpr u32 flag_alternate = 1u << 6;
constexpr u32 flag_wide = 1u << 7;

enum class qualifier : u8 { none, h, hh, l, ll };

constexpr s32 int_max = 0x7fff'ffff;
constexpr s32 int_min = -int_max - 1;
// The count is returned as an int, so output beyond this many characters is
// dropped rather than counted into an overflow.
constexpr size_t output_limit = static_cast<size_t>(int_max);
constexpr s32 precision_absent = -1;
// A %ls without precision measures up to this many bytes.
constexpr size_t wide_unbounded = static_cast<size_t>(int_max);

constexpr int digit_buffer_size = 22;  // a 64-bit value in octal
constexpr int decimal_digits = 20;     // a 64-bit value in decimal
constexpr char upper_digits[] = "0123456789ABCDEF";
constexpr char lowercase_bit = 0x20;
constexpr u32 octal_shift = 3;
constexpr u32 hex_shift = 4;
constexpr s32 pointer_precision = 16;

constexpr char null_text[] = "(null)";
constexpr s32 null_text_min_precision = 6;

constexpr u32 div10_multiplier = 3277;  // (x * 3277) >> 15 == x / 10 below 10,000
constexpr u32 div10_shift = 15;
constexpr u64 div10000_multiplier = 0xd1b7'1759;  // exact for every 32-bit value
constexpr u32 div10000_shift = 45;
constexpr u32 group_modulus = 10000;

// UTF-16 text may start at any address (a load option's data follows a
// device path of odd length), so its units are read without assuming alignment.
typedef u16 __attribute__((aligned(1), may_alias)) utf16_unit;

using namespace unicode;

constexpr u8 utf8_lead_mark[5] = {0, 0, 0xc0, 0xe0, 0xf0};

struct conversion {
  u32 flags;
  s32 width;
  s32 precision;
  qualifier qual;
  u32 base;
};

// The output position keeps counting past the end of the buffer; a byte is
// stored only when its position is below the size.
struct sink {
  char *buf;
  size_t size;
  size_t pos;
};

bool sink_saturated(const sink &out) { return out.pos >= output_limit; }

void advance(sink &out, size_t n) {
  size_t room = output_limit - out.pos;
  out.pos += n < room ? n : room;
}

void put_byte(sink &out, char c) {
  if (sink_saturated(out))
    return;
  if (out.pos < out.size)
    out.buf[out.pos] = c;
  ++out.pos;
}

// Only the bytes that land in the buffer are touched, so a huge count costs
// no more than the buffer's size.
void put_repeat(sink &out, char c, s64 n) {
  if (n <= 0)
    return;
  size_t count = static_cast<size_t>(n);
  for (size_t p = out.pos; p < out.size && p - out.pos < count && p < output_limit; ++p)
    out.buf[p] = c;
  advance(out, count);
}

void put_text(sink &out, const char *s, size_t n) {
  for (size_t i = 0; out.pos + i < out.size && i < n && out.pos + i < output_limit; ++i)
    out.buf[out.pos + i] = s[i];
  advance(out, n);
}

// A multi-byte character is stored whole, with a byte to spare for the NUL,
// or not at all: a cut character would leave the caller invalid UTF-8.
void put_utf8(sink &out, u32 cp, size_t n) {
  if (n == 1) {
    put_byte(out, static_cast<char>(cp));
    return;
  }
  if (out.pos + n < out.size && out.pos + n <= output_limit) {
    char *p = out.buf + out.pos;
    u32 shift = utf8_payload_bits * static_cast<u32>(n - 1);
    p[0] = static_cast<char>(utf8_lead_mark[n] | (cp >> shift));
    for (size_t i = 1; i < n; ++i) {
      shift -= utf8_payload_bits;
      p[i] = static_cast<char>(utf8_continuation | ((cp >> shift) & utf8_payload_mask));
    }
  } else if (out.pos < out.size) {
    out.buf[out.pos] = 0;
  }
  advance(out, n);
}


// UTF-8 bytes of the longest whole-character prefix of s within maxlen. A unit
// is read only while precision remains, and the unit after a high surrogate
// only when a pair could still fit, so a bounded string needs no terminator.
size_t utf16_measure(const utf16_unit *s, size_t maxlen) {
  size_t len = 0;
  while (len < maxlen) {
    u16 c0 = *s;
    if (c0 == 0)
      break;
    ++s;
    size_t clen = 1 + (c0 >= utf8_one_byte_limit) + (c0 >= utf8_two_byte_limit);
    if (len + clen > maxlen)
      break;
    if (is_high_surrogate(c0)) {
      if (len + clen == maxlen)
        break;
      if (is_low_surrogate(*s)) {
        ++s;
        ++clen;
      }
    }
    len += clen;
  }
  return len;
}

// Decodes one character; lone surrogates become U+FFFD.
u32 utf16_next(const utf16_unit **s) {
  u16 c0 = *(*s)++;
  if (!is_high_surrogate(c0) && !is_low_surrogate(c0))
    return c0;
  if (is_low_surrogate(c0))
    return replacement_char;
  u16 c1 = **s;
  if (!is_low_surrogate(c1))
    return replacement_char;
  ++*s;
  return (static_cast<u32>(c0 - high_surrogate) << surrogate_payload_bits) + (c1 - low_surrogate) + supplementary_base;
}

// Writes exactly len measured bytes. Once the buffer is full only the count
// moves on, so no unit is read that the measuring did not read.
void put_wide(sink &out, const utf16_unit *s, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (out.pos >= out.size || sink_saturated(out)) {
      advance(out, len - done);
      return;
    }
    u32 cp = utf16_next(&s);
    size_t n = utf8_length(cp);
    put_utf8(out, cp, n);
    done += n;
  }
}

s64 fill_for(const conversion &cv, size_t len) {
  if (len >= static_cast<size_t>(cv.width))
    return 0;
  return static_cast<s64>(cv.width) - static_cast<s64>(len);
}

void put_string(sink &out, const conversion &cv, const char *s) {
  if (!s)
    s = (cv.precision < 0 || cv.precision >= null_text_min_precision) ? null_text : "";
  size_t len = strnlen(s, cv.precision < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(cv.precision));
  s64 fill = fill_for(cv, len);
  if (!(cv.flags & flag_left))
    put_repeat(out, ' ', fill);
  put_text(out, s, len);
  if (cv.flags & flag_left)
    put_repeat(out, ' ', fill);
}

void put_wide_string(sink &out, const conversion &cv, const utf16_unit *s) {
  if (!s) {
    put_string(out, cv, nullptr);
    return;
  }
  size_t len = utf16_measure(s, cv.precision < 0 ? wide_unbounded : static_cast<size_t>(cv.precision));
  s64 fill = fill_for(cv, len);
  if (!(cv.flags & flag_left))
    put_repeat(out, ' ', fill);
  put_wide(out, s, len);
  if (cv.flags & flag_left)
    put_repeat(out, ' ', fill);
}

// All 20 digits with leading zeros; returns the count without them (0 for 0).
int put_decimal(char *end, u64 value) {
  u32 d0 = value & 0xffff;
  u32 d1 = (value >> 16) & 0xffff;
  u32 d2 = (value >> 32) & 0xffff;
  u32 d3 = value >> 48;
  char *p = end;

  u32 q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
  q = put_dec4_divide(p, q);
  p -= 4;
  q += 6 * d1 + 9496 * d2 + 7671 * d3;
  q = put_dec4_divide(p, q);
  p -= 4;
  q += 42 * d2 + 4749 * d3;
  q = put_dec4_divide(p, q);
  p -= 4;
  q += 281 * d3;
  q = put_dec4_divide(p, q);
  p -= 4;
  put_dec4(p, q);

  char *first = end - decimal_digits;
  while (first < end && *first == '0')
    ++first;
  return static_cast<int>(end - first);
}

int put_radix(char *end, u64 value, u32 shift, char lower) {
  u64 mask = (1u << shift) - 1;
  char *p = end;
  while (value) {
    *--p = static_cast<char>(upper_digits[value & mask] | lower);
    value >>= shift;
  }
  return static_cast<int>(end - p);
}

void put_integer(sink &out, conversion cv, u64 num) {
  char digits[digit_buffer_size];
  char *end = digits + digit_buffer_size;
  char lower = (cv.flags & flag_lowercase) ? lowercase_bit : 0;

  char sign = 0;
  if (cv.flags & flag_sign) {
    if (static_cast<s64>(num) < 0) {
      num = 0 - num;
      sign = '-';
    } else if (cv.flags & flag_plus) {
      sign = '+';
    } else if (cv.flags & flag_space) {
      sign = ' ';
    }
  }
  if (sign)
    --cv.width;

  int ndigits = cv.base == 10 ? put_decimal(end, num)
                              : put_radix(end, num, cv.base == 8 ? octal_shift : hex_shift, lower);

  s32 precision = cv.precision < 0 ? 1 : cv.precision;
  if (precision < ndigits)
    precision = ndigits;

  if (cv.flags & flag_alternate) {
    if (cv.base == 8) {
      if (precision == ndigits)
        ++precision;
      cv.flags &= ~flag_alternate;
    } else if (precision > 0) {
      cv.width -= 2;
    } else {
      cv.flags &= ~flag_alternate;
    }
  }
  if ((cv.flags & flag_zeropad) && precision < cv.width)
    precision = cv.width;

  s64 fill = static_cast<s64>(cv.width) - precision;
  if (!(cv.flags & flag_left))
    put_repeat(out, ' ', fill);
  if (sign)
    put_byte(out, sign);
  if (cv.flags & flag_alternate) {
    put_byte(out, '0');
    put_byte(out, static_cast<char>('X' | lower));
  }
  put_repeat(out, '0', static_cast<s64>(precision) - ndigits);
  put_text(out, end - ndigits, static_cast<size_t>(ndigits));
  if (cv.flags & flag_left)
    put_repeat(out, ' ', fill);
}

u64 read_word(va_list *ap) { return va_arg(*ap, unsigned long); }

u64 read_signed(va_list *ap, qualifier q) {
  u64 w = read_word(ap);
  switch (q) {
  case qualifier::hh:
    return static_cast<u64>(static_cast<s64>(static_cast<s8>(w)));
  case qualifier::h:
    return static_cast<u64>(static_cast<s64>(static_cast<s16>(w)));
  case qualifier::none:
    return static_cast<u64>(static_cast<s64>(static_cast<s32>(w)));
  default:
    return w;
  }
}

u64 read_unsigned(va_list *ap, qualifier q) {
  u64 w = read_word(ap);
  switch (q) {
  case qualifier::hh:
    return static_cast<u8>(w);
  case qualifier::h:
    return static_cast<u16>(w);
  case qualifier::none:
    return static_cast<u32>(w);
  default:
    return w;
  }
}

void put_char(sink &out, conversion cv, va_list *ap) {
  u64 w = read_word(ap);
  if (cv.flags & flag_wide) {
    u16 scratch[2] = {static_cast<u16>(w), 0};
    cv.precision = precision_absent;
    put_wide_string(out, cv, scratch);
    return;
  }
  s64 fill = fill_for(cv, 1);
  if (!(cv.flags & flag_left))
    put_repeat(out, ' ', fill);
  put_byte(out, static_cast<char>(w));
  if (cv.flags & flag_left)
    put_repeat(out, ' ', fill);
}

// Formats one conversion; false for a conversion character it does not know.
bool put_conversion(sink &out, char c, conversion cv, va_list *ap) {
  switch (c) {
  case 'c':
  case 's':
    cv.flags &= flag_left;
    if (cv.qual == qualifier::l)
      cv.flags |= flag_wide;
    if (c == 'c')
      put_char(out, cv, ap);
    else if (cv.flags & flag_wide)
      put_wide_string(out, cv, va_arg(*ap, const utf16_unit *));
    else
      put_string(out, cv, va_arg(*ap, const char *));
    return true;
  case 'd':
  case 'i':
    cv.flags = (cv.flags | flag_sign) & ~flag_alternate;
    cv.base = 10;
    put_integer(out, cv, read_signed(ap, cv.qual));
    return true;
  case 'u':
    cv.flags &= ~flag_alternate;
    cv.base = 10;
    put_integer(out, cv, read_unsigned(ap, cv.qual));
    return true;
  case 'o':
    cv.base = 8;
    put_integer(out, cv, read_unsigned(ap, cv.qual));
    return true;
  case 'x':
    cv.flags |= flag_lowercase;
    cv.base = 16;
    put_integer(out, cv, read_unsigned(ap, cv.qual));
    return true;
  case 'X':
    cv.base = 16;
    put_integer(out, cv, read_unsigned(ap, cv.qual));
    return true;
  case 'p':
    if (cv.precision < 0)
      cv.precision = pointer_precision;
    cv.flags |= flag_lowercase;
    cv.base = 16;
    put_integer(out, cv, read_word(ap));
    return true;
  default:
    return false;
  }
}

void parse_flags(const char **fmt, conversion &cv) {
  for (;; ++*fmt) {
    switch (**fmt) {
    case '+':
      cv.flags |= flag_plus;
      break;
    case ' ':
      cv.flags |= flag_space;
      break;
    case '-':
      cv.flags |= flag_left;
      break;
    case '0':
      cv.flags |= flag_zeropad;
      break;
    case '#':
      cv.flags |= flag_alternate;
      break;
    default:
      return;
    }
  }
}

qualifier parse_qualifier(const char **fmt) {
  char c = **fmt;
  if (c != 'h' && c != 'l')
    return qualifier::none;
  ++*fmt;
  if (**fmt == c) {
    ++*fmt;
    return c == 'h' ? qualifier::hh : qualifier::ll;
  }
  return c == 'h' ? qualifier::h : qualifier::l;
}

// Parses the conversion after its '%' and formats it; false ends the output.
bool format_conversion(sink &out, const char **fmt, va_list *ap) {
  conversion cv{};
  parse_flags(fmt, cv);

  cv.width = fmt_parse_int(fmt, ap);
  if (cv.width < 0) {
    cv.flags |= flag_left;
    cv.width = cv.width == int_min ? int_max : -cv.width;
  }
  if (cv.flags & flag_left)
    cv.flags &= ~flag_zeropad;

  cv.precision = precision_absent;
  if (**fmt == '.') {
    ++*fmt;
    cv.precision = fmt_parse_int(fmt, ap);
    if (cv.precision >= 0)
      cv.flags &= ~flag_zeropad;
    else
      cv.precision = precision_absent;
  }

  cv.qual = parse_qualifier(fmt);

  char c = **fmt;
  if (!put_conversion(out, c, cv, ap))
    return false;
  ++*fmt;
  return true;
}

}  // namespace

void put_dec4(char *end, u32 value) {
  for (int i = 0; i < 4; ++i) {
    u32 q = (value * div10_multiplier) >> div10_shift;
    *--end = static_cast<char>('0' + (value - q * 10));
    value = q;
  }
}

u32 put_dec4_divide(char *end, u32 value) {
  u32 q = static_cast<u32>((value * div10000_multiplier) >> div10000_shift);
  put_dec4(end, value - q * group_modulus);
  return q;
}

int fmt_parse_int(const char **fmt, va_list *ap) {
  const char *p = *fmt;
  if (*p == '*') {
    *fmt = p + 1;
    return va_arg(*ap, int);
  }
  // Digits saturate: a width of 2^32 + 1 must not wrap to 1 or turn negative.
  u64 value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<u32>(*p - '0');
    if (value > static_cast<u64>(int_max))
      value = int_max;
    ++p;
  }
  *fmt = p;
  return static_cast<int>(value);
}

int boot_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
  va_list args;
  va_copy(args, ap);
  sink out{buf, size, 0};

  while (*fmt && !sink_saturated(out)) {
    if (*fmt != '%') {
      put_byte(out, *fmt++);
      continue;
    }
    ++fmt;
    if (*fmt == '%') {
      put_byte(out, '%');
      ++fmt;
      continue;
    }
    if (!format_conversion(out, &fmt, &args))
      break;
  }
  va_end(args);

  if (size)
    buf[out.pos < size - 1 ? out.pos : size - 1] = 0;
  return static_cast<int>(out.pos);
}

int boot_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = boot_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace orvex
