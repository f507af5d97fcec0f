#include "kernel/klib.h"

#include "kernel/early_text.h"

namespace orvex::kernel {

// In .head.text because the page-table code calls it before the high half is mapped.
KERNEL_EARLY_TEXT void *kmemset(void *dst, int c, size_t n) {
  auto *d = static_cast<volatile u8 *>(dst);
  for (size_t i = 0; i < n; ++i) {
    d[i] = static_cast<u8>(c);
  }
  return dst;
}

void *kmemcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<u8 *>(dst);
  auto *s = static_cast<const u8 *>(src);
  for (size_t i = 0; i < n; ++i) {
    d[i] = s[i];
  }
  return dst;
}

size_t kstrnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) {
    ++n;
  }
  return n;
}

}  // namespace orvex::kernel
