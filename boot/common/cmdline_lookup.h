#pragma once
// The command-line lookups of the decompressor and the UEFI stub, over the
// command line that boot_params_ptr names.
#include "orvex/types.h"

namespace orvex {

// ext_cmd_line_ptr << 32 | hdr.cmd_line_ptr; 0 when there is no command line.
u64 boot_cmdline_address();

// Value of the last option=value (full length, or -1 when absent or without
// a command line); see cmdline_find_value_at.
int cmdline_find_value(const char *option, char *buffer, int size);

// 1-based position of the first word equal to option, 0 when absent, -1
// without a command line.
int cmdline_find_flag(const char *option);

}  // namespace orvex
