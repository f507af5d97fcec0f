#pragma once
// COM1, polled: the kernel proper's only output.
#include "orvex/types.h"

namespace orvex::kernel {

void serial_init();
void serial_write(const char *text, size_t length);

}  // namespace orvex::kernel
