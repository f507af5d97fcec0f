#pragma once
// The few memory routines the kernel proper's early code needs; the C-named
// ones the compiler emits calls to come from the boot library.
#include "orvex/types.h"

namespace orvex::kernel {

void *kmemset(void *dst, int c, size_t n);
void *kmemcpy(void *dst, const void *src, size_t n);
size_t kstrnlen(const char *s, size_t max);

}  // namespace orvex::kernel
