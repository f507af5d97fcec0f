#pragma once
// What the decompressor driver needs from the confidential-computing guest
// support: the TDX hook (tdx.cpp) and the unaccepted-memory table
// (unaccepted_table_boot.cpp, unaccepted_memory.cpp).
#include "orvex/types.h"

namespace orvex {

// In a TDX guest, routes port_io_ops through the hypervisor.
void tdx_detect_and_hook_port_io();
// Whether the firmware left an unaccepted-memory table (and it is usable).
bool find_unaccepted_memory_table();
// Accepts [start, start + size) where the platform requires it.
void accept_memory(u64 start, u64 size);

}  // namespace orvex
