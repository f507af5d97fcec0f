#include "kernel/unaccepted_report.h"

namespace orvex::kernel {

namespace {

// By hand: a population-count builtin may become a library call here.
u64 bits_set(const u8 *bytes, u64 size) {
  u64 n = 0;
  for (u64 i = 0; i < size; ++i)
    for (u8 b = bytes[i]; b != 0; b &= static_cast<u8>(b - 1))
      ++n;
  return n;
}

}  // namespace

void report_unaccepted_table(const efi_unaccepted_memory *table, report_sink sink) {
  report_line line;
  report_begin(&line, "unaccepted");
  report_dec(&line, "version", table->version);
  report_hex(&line, "unit", table->unit_size);
  report_hex(&line, "base", table->phys_base);
  report_hex(&line, "size", table->size);
  report_dec(&line, "set", bits_set(table->bitmap, table->size));
  report_emit(&line, sink);
}

}  // namespace orvex::kernel
