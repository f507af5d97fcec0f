// The setup's own formatter: 32-bit conversions only (no 64-bit division
// exists in 16-bit code), digits by unsigned 32-bit division.
#include "boot/setup/console.h"

namespace orvex {
namespace {

// Expands a format string and its arguments into a caller's buffer. The bounded formatter walks
// the format one character at a time, parses flags, width, precision and qualifier in that fixed
// order, and sends its output through put, which counts each character but stores only those that
// fit. Integer and pointer conversions share put_number, steered by the flag bits. The unbounded
// entries run the same loop with the largest size, so there the caller must supply a buffer that
// is large enough.
constexpr u32 flag_zeropad = 0x01;
constexpr u32 flag_sign = 0x02;
constexpr u32 flag_plus = 0x04;
constexpr u32 flag_space = 0x08;
constexpr u32 flag_left = 0x10;
constexpr u32 flag_lower = 0x20;
constexpr u32 flag_alternate = 0x40;
constexpr char digit_table[] = "0123456789ABCDEF";
constexpr int absent = -1;
constexpr int pointer_width = 8;

// The output position keeps counting past the end; bytes land only below
// the limit (size - 1), the NUL at the end.
struct sink {
  char *buffer;
  u32 limit;
  u32 pos;
};

void put(sink *out, char c) {
  if (out->pos < out->limit)
    out->buffer[out->pos] = c;
  ++out->pos;
}

void put_repeated(sink *out, char c, int count) {
  for (; count > 0; --count)
    put(out, c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int parse_decimal(const char **fmt) {
  int value = 0;
  while (is_digit(**fmt))
    value = value * 10 + (*(*fmt)++ - '0');
  return value;
}

// Width counts down as sign, prefix and digits claim their share; what is left becomes padding.
// For -42, "%5d" has 5 - 1 - 2 = 2 left and gives two spaces, then -42; "%05d" gives -0042 and
// "%-5d" gives -42, then two spaces. A width at or below 0, absent included, pads nothing.
void put_number(sink *out, u32 value, u32 base, int width, int precision, u32 flags) {
  const char lower = (flags & flag_lower) ? 0x20 : 0;
  if (flags & flag_left)
    flags &= ~flag_zeropad;
  const char fill = (flags & flag_zeropad) ? '0' : ' ';
  char sign = 0;
  if (flags & flag_sign) {
    if (static_cast<s32>(value) < 0) {
      sign = '-';
      // Unsigned negation also holds for 0x80000000, which stays itself and prints as 2147483648
      // after the sign.
      value = 0u - value;
    } else if (flags & flag_plus) {
      sign = '+';
    } else if (flags & flag_space) {
      sign = ' ';
    }
    if (sign)
      --width;
  }
  if (flags & flag_alternate) {
    if (base == 16)
      width -= 2;
    else if (base == 8)
      width -= 1;
  }
  char digits[12];
  int count = 0;
  // Digits come out lowest first and are emitted in reverse below. The loop runs at least once, so
  // 0 gives one digit; the longest case, base 8, gives 11. ORing 0x20 turns 'A' into 'a' and
  // leaves '0' to '9' unchanged.
  do {
    digits[count++] = static_cast<char>(digit_table[value % base] | lower);
    value /= base;
  } while (value != 0);
  if (precision < count)
    precision = count;
  width -= precision;
  if (!(flags & (flag_zeropad | flag_left)))
    put_repeated(out, ' ', width), width = 0;
  if (sign)
    put(out, sign);
  if (flags & flag_alternate) {
    if (base == 8) {
      put(out, '0');
    } else if (base == 16) {
      put(out, '0');
      put(out, static_cast<char>('X' | lower));
    }
  }
  // Zero fill goes after the sign and prefix: "%#06x" of 0x1F gives 0x001f.
  if (!(flags & flag_left))
    put_repeated(out, fill, width), width = 0;
  put_repeated(out, '0', precision - count);
  while (count > 0)
    put(out, digits[--count]);
  put_repeated(out, ' ', width);
}

}  // namespace

int text_format_bounded(char *buffer, u32 size, const char *fmt, va_list args) {
  sink out{buffer, size == 0 ? 0 : size - 1, 0};
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      put(&out, *fmt);
      continue;
    }
    u32 flags = 0;
    // A break leaves only the switch, so more ends the loop, with fmt on the first character that
    // is not a flag.
    for (bool more = true; more;) {
      switch (*++fmt) {
        case '-': flags |= flag_left; break;
        case '+': flags |= flag_plus; break;
        case ' ': flags |= flag_space; break;
        case '#': flags |= flag_alternate; break;
        case '0': flags |= flag_zeropad; break;
        default: more = false; break;
      }
    }
    int width = absent;
    if (is_digit(*fmt)) {
      width = parse_decimal(&fmt);
    } else if (*fmt == '*') {
      ++fmt;
      width = va_arg(args, int);
      if (width < 0) {
        width = -width;
        flags |= flag_left;
      }
    }
    int precision = absent;
    if (*fmt == '.') {
      ++fmt;
      if (is_digit(*fmt)) {
        precision = parse_decimal(&fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
      } else {
        precision = 0;
      }
      if (precision < 0)
        precision = 0;
    }
    char qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
      qualifier = *fmt++;

    u32 base = 10;
    switch (*fmt) {
      case 'c':
        if (!(flags & flag_left))
          put_repeated(&out, ' ', width - 1);
        put(&out, static_cast<char>(va_arg(args, int)));
        if (flags & flag_left)
          put_repeated(&out, ' ', width - 1);
        continue;
      case 's': {
        const char *s = va_arg(args, const char *);
        int length = 0;
        while (s[length] && (precision == absent || length < precision))
          ++length;
        if (!(flags & flag_left))
          put_repeated(&out, ' ', width - length);
        for (int i = 0; i < length; ++i)
          put(&out, s[i]);
        if (flags & flag_left)
          put_repeated(&out, ' ', width - length);
        continue;
      }
      case 'p':
        if (width == absent) {
          width = pointer_width;
          flags |= flag_zeropad;
        }
        put_number(&out, static_cast<u32>(reinterpret_cast<uintptr_t>(va_arg(args, void *))), 16, width,
                   precision, flags);
        continue;
      case 'n':
        *va_arg(args, int *) = static_cast<int>(out.pos);
        continue;
      case '%':
        put(&out, '%');
        continue;
      case 'o': base = 8; break;
      case 'x': flags |= flag_lower; base = 16; break;
      case 'X': base = 16; break;
      case 'd':
      case 'i': flags |= flag_sign; break;
      case 'u': break;
      default:
        // Not a conversion: copied as it stands; a '%' at the end alone.
        put(&out, '%');
        // Leaving here keeps the loop's ++fmt from stepping past the NUL.
        if (*fmt == 0)
          goto done;
        put(&out, *fmt);
        continue;
    }
    // Integer arguments are read as 32 bits, so 'l' changes nothing; 'h' keeps the low 16 bits, so
    // 0xFFFF prints as -1 with %hd and as 65535 with %hu.
    u32 value = va_arg(args, u32);
    if (qualifier == 'h')
      value = (flags & flag_sign) ? static_cast<u32>(static_cast<s32>(static_cast<s16>(value))) : (value & 0xFFFF);
    put_number(&out, value, base, width, precision, flags);
  }
done:
  // With size 4 and "hello", limit is 3: "hel" is stored, the NUL goes to index 3 and the result
  // is 5.
  if (size != 0)
    buffer[out.pos < out.limit ? out.pos : out.limit] = 0;
  return static_cast<int>(out.pos);
}

int text_format(char *buffer, const char *format, va_list args) {
  return text_format_bounded(buffer, 0xFFFF'FFFFu, format, args);
}

int text_format_to(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = text_format(buffer, format, args);
  va_end(args);
  return n;
}

}  // namespace orvex
