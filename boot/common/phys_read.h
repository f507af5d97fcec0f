#pragma once
// A copy of a record at a physical address that need not be aligned for it:
// firmware and loaders place descriptors and nodes at any byte. Byte by byte,
// so that host tests see every byte's address go through the translation.
#include <stddef.h>

#include "boot/common/phys_addr.h"

namespace orvex {

template <typename T>
inline T phys_read(u64 phys) {
  T value;
  u8 *out = reinterpret_cast<u8 *>(&value);
  for (size_t i = 0; i < sizeof(T); ++i)
    out[i] = *phys_ptr<const u8>(phys + i);
  return value;
}

}  // namespace orvex
