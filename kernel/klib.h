#pragma once
// The few memory routines the kernel proper needs; the compiler also emits
// calls to memset and memcpy by their C names.
#include "orvex/types.h"

namespace orvex::kernel {

void *kmemset(void *dst, int c, size_t n);
void *kmemcpy(void *dst, const void *src, size_t n);
size_t kstrnlen(const char *s, size_t max);

}  // namespace orvex::kernel
