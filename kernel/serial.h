#pragma once
// COM1, polled: the kernel proper's only output.
#include "orvex/types.h"

namespace orvex::kernel {

inline constexpr u16 com1_base = 0x3F8;

void serial_init();
void serial_write(const char *text, size_t length);

}  // namespace orvex::kernel
