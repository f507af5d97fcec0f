#pragma once
// One line of the kernel proper's report: "KP <topic>" followed by blank-
// separated key=value fields, written out whole through a sink.
#include "orvex/types.h"

namespace orvex::kernel {

// Room for the longest line, the screen description (about 230 bytes).
inline constexpr u32 report_line_capacity = 256;

using report_sink = void (*)(const char *text, size_t length);

struct report_line {
  char text[report_line_capacity];
  u32 length;
};

void report_begin(report_line *line, const char *topic);
// "KP <topic>.<index>", for one entry of a table.
void report_begin_indexed(report_line *line, const char *topic, u64 index);
void report_hex(report_line *line, const char *key, u64 value);   // key=0x...
void report_dec(report_line *line, const char *key, u64 value);   // key=123
void report_signed_dec(report_line *line, const char *key, s64 value);  // key=-8
void report_text(report_line *line, const char *key, const char *value);
// Appends the line feed and hands the line to the sink.
void report_emit(report_line *line, report_sink sink);

}  // namespace orvex::kernel
