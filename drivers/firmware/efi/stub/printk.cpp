/*
 * Sends formatted messages to the firmware console. efi_printk filters by level, formats into a
 * fixed stack buffer and passes the bytes to efi_write_text, which converts UTF-8 to UTF-16 in
 * chunks for efi_output_char16_string. Output status is dropped on the way, so a failing console
 * does not disturb the caller.
 */
#include "drivers/firmware/efi/stub/printk.h"

#include "boot/lib/unicode.h"
#include "boot/lib/vsnprintf.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "orvex/efi/simple_text.h"

namespace orvex {

s32 efi_log_level = efi_log_level_default;

void efi_printk_reset() { efi_log_level = efi_log_level_default; }

namespace {

using namespace unicode;

// Folds the subtraction of 0x10000 into the base. U+1F600 shifted right by 10 is 0x7D, and 0xD7C0
// + 0x7D gives the high surrogate 0xD83D.
constexpr u32 high_surrogate_bias = high_surrogate - (supplementary_base >> surrogate_payload_bits);
constexpr u8 top_bit = 0x80;
constexpr unsigned bits_per_byte = 8;

unsigned leading_ones(u8 byte) {
  unsigned n = 0;
  while (n < bits_per_byte && (byte & (top_bit >> n)))
    n++;
  return n;
}

// Decodes one UTF-8 sequence of n bytes at s (n from 2 to 4) into *cp; false
// for a bad continuation, a surrogate, an overlong form or a value past U+10FFFF.
bool decode_sequence(const u8 *s, unsigned n, u32 *cp) {
  // Keeps the lead byte's payload: for n = 3 the mask is 0x0F, so E2 82 AC yields 2, then 0x82,
  // then 0x20AC.
  u32 value = s[0] & ((1u << (7 - n)) - 1);
  for (unsigned i = 1; i < n; i++) {
    if ((s[i] & utf8_continuation_mask) != utf8_continuation)
      return false;  // the terminating NUL fails here too
    value = value << utf8_payload_bits | (s[i] & utf8_payload_mask);
  }
  // Comparing lengths catches overlong forms: C0 80 decodes to 0, which needs one byte, not two.
  // *cp is untouched on failure, so the caller keeps the raw byte.
  if (value > max_code_point || (value >= high_surrogate && value <= surrogate_last) || utf8_length(value) != n)
    return false;
  *cp = value;
  return true;
}

int level_of(const char *format) {
  if (format[0] == efi_level_marker && format[1] >= '0' && format[1] <= '7')
    return format[1] - '0';
  // No level digit, which includes the continuation marker; -1 sorts below every real level and so
  // passes the filter.
  return -1;
}

}  // namespace

efi_status_t efi_output_char16_string(const efi_char16_t *string) {
  const u64 con_out = efi_table_attr(efi_system_table, efi_system_table, con_out);
  return efi_call_proto(efi_simple_text_output_protocol, con_out, output_string, string);
}

void efi_write_text(const char *text) {
  efi_char16_t buffer[efi_write_text_buffer_units];
  unsigned pending = 0;
  const u8 *s = reinterpret_cast<const u8 *>(text);

  while (*s != 0) {
    if (*s == '\n')
      buffer[pending++] = '\r';
    u32 cp = *s;
    unsigned length = 1;
    const unsigned n = leading_ones(*s);
    if (n >= 2 && n <= 4 && decode_sequence(s, n, &cp))
      length = n;
    if (cp > max_bmp) {
      buffer[pending++] = static_cast<efi_char16_t>(high_surrogate_bias + (cp >> surrogate_payload_bits));
      buffer[pending++] = static_cast<efi_char16_t>(low_surrogate + (cp & surrogate_payload_mask));
    } else {
      buffer[pending++] = static_cast<efi_char16_t>(cp);
    }
    s += length;
    // One pass adds at most two units (CR LF or a surrogate pair), so 125 pending can grow to 127
    // and the NUL still fits in 132.
    if (*s == 0 || pending > efi_write_text_flush_units) {
      buffer[pending] = 0;
      efi_output_char16_string(buffer);
      pending = 0;
    }
  }
}

int efi_printk(const char *format, ...) {
  const int level = level_of(format);
  if (level >= efi_log_level)
    return 0;
  if (level >= 0)
    efi_write_text(efi_printk_prefix);
  // Both marker forms take two bytes; they are skipped so that the control byte does not reach the
  // console.
  if (format[0] == efi_level_marker && (level >= 0 || format[1] == efi_level_continuation))
    format += 2;

  char buffer[efi_printk_buffer_size];
  va_list ap;
  va_start(ap, format);
  const int length = boot_vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  efi_write_text(buffer);
  // The formatter reports the length it wanted: 255 fits with its NUL, 256 is already cut.
  if (length >= static_cast<int>(efi_printk_buffer_size)) {
    efi_write_text(efi_printk_truncated);
    return -1;
  }
  return length;
}

}  // namespace orvex
