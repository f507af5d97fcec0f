#pragma once
// In-place command-line lookups over flat (identity-mapped) memory. The
// command line at address is scanned read-only up to a NUL or the end of its
// 64 KiB window (see cmdline_scan.h); address 0 means there is none. The
// real-mode setup cannot address flat memory and instantiates the scanners of
// cmdline_scan.h over its own segment reader instead.
#include "orvex/types.h"

namespace orvex {

#if !defined(ORVEX_REALMODE)

// Value of the last option=value: its full length, or -1 when the option is
// absent or there is no command line (the buffer is then untouched).
int cmdline_find_value_at(u64 address, const char *option, char *buffer, int size);

// 1-based position of the first word equal to option; 0 when absent, -1
// when there is no command line.
int cmdline_find_flag_at(u64 address, const char *option);

#endif

}  // namespace orvex
