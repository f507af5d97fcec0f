#pragma once
// UTF-16 texts the stub compares or hands to firmware, written as ASCII.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

template <size_t N>
struct efi_utf16_text {
  efi_char16_t units[N];  // the NUL included
};

template <size_t N>
constexpr efi_utf16_text<N> efi_utf16(const char (&ascii)[N]) {
  efi_utf16_text<N> text{};
  for (size_t i = 0; i < N; i++)
    text.units[i] = static_cast<u8>(ascii[i]);
  return text;
}

}  // namespace orvex
