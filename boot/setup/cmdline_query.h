#pragma once
// Command-line queries of the real-mode setup: the shared scanners read
// through a segment, since the command line lies outside the setup's own.
#include "orvex/types.h"

namespace orvex {

// Length of the last option=value's value (cut to size - 1 in the buffer),
// -1 when absent or address is 0.
int cmdline_value_of(u32 address, const char *option, char *buffer, int size);
// 1-based position of the first word equal to option, 0 when absent, -1
// when address is 0.
int cmdline_has_word(u32 address, const char *option);

// The queries on boot_params' command line: the flag answers -1 for a
// command line beyond real-mode reach; the value finds nothing there.
int setup_cmdline_flag(const char *option);
int setup_cmdline_value(const char *option, char *buffer, int size);

}  // namespace orvex
