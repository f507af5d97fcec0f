#pragma once
// The test loaders' console lines: ASCII text as the firmware's UTF-16 line,
// each "\n" as "\r\n", cut to fit size units with its terminating 0.
#include "orvex/efi/efi_types.h"

namespace orvex::test {

inline void efi_console_line(const char *text, efi_char16_t *line, u32 size) {
  u32 n = 0;
  for (; *text && n + 2 < size; ++text) {
    if (*text == '\n') line[n++] = '\r';
    line[n++] = static_cast<u8>(*text);
  }
  line[n] = 0;
}

}  // namespace orvex::test
