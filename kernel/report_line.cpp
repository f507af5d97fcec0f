/*
 * Formats one report line in a buffer the caller owns. A begin function resets the length and
 * writes the topic, the field functions append to it, and report_emit adds the line feed and calls
 * the sink. The text has no terminating zero, so a sink must go by the length.
 */
#include "kernel/report_line.h"

namespace orvex::kernel {
namespace {

// Characters beyond the capacity are dropped; the line feed always fits.
void put(report_line *line, char c) {
  // Stops at length 255, which leaves the last byte for report_emit's line feed.
  if (line->length + 1 < report_line_capacity) {
    line->text[line->length++] = c;
  }
}

void put_text(report_line *line, const char *text) {
  while (*text) {
    put(line, *text++);
  }
}

void put_number(report_line *line, u64 value, u32 base) {
  // Enough for the largest u64 in decimal, 20 digits; a base below 10 could need more.
  char digits[20];
  u32 count = 0;
  // Runs at least once, so that 0 prints as "0". Digits come lowest first, 123 as 3, 2, 1, and are
  // then written backwards.
  do {
    u32 d = static_cast<u32>(value % base);
    digits[count++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value != 0);
  while (count > 0) {
    put(line, digits[--count]);
  }
}

void put_key(report_line *line, const char *key) {
  put(line, ' ');
  put_text(line, key);
  put(line, '=');
}

}  // namespace

void report_begin(report_line *line, const char *topic) {
  line->length = 0;
  put_text(line, "KP ");
  put_text(line, topic);
}

void report_begin_indexed(report_line *line, const char *topic, u64 index) {
  report_begin(line, topic);
  put(line, '.');
  put_number(line, index, 10);
}

void report_hex(report_line *line, const char *key, u64 value) {
  put_key(line, key);
  put_text(line, "0x");
  put_number(line, value, 16);
}

void report_dec(report_line *line, const char *key, u64 value) {
  put_key(line, key);
  put_number(line, value, 10);
}

void report_signed_dec(report_line *line, const char *key, s64 value) {
  put_key(line, key);
  if (value < 0)
    put(line, '-');
  // Negated as unsigned, because the lowest s64 has no positive counterpart: -8 gives 8, and the
  // lowest value gives 2^63.
  put_number(line, value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value), 10);
}

void report_text(report_line *line, const char *key, const char *value) {
  put_key(line, key);
  put_text(line, value);
}

void report_emit(report_line *line, report_sink sink) {
  line->text[line->length++] = '\n';
  sink(line->text, line->length);
  line->length = 0;
}

}  // namespace orvex::kernel
