#pragma once
// What the fuzz targets share: a check that ends the run as a crash, and the
// fixed header many of them read off the front of their input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvex::test {

inline void fuzz_check(bool ok) {
  if (!ok)
    std::abort();
}

// Copies the header off the input and moves past it; false when the input is
// shorter than the header.
template <typename Header>
bool fuzz_take_header(const uint8_t *&data, size_t &size, Header *header) {
  if (size < sizeof(Header))
    return false;
  std::memcpy(header, data, sizeof(Header));
  data += sizeof(Header);
  size -= sizeof(Header);
  return true;
}

}  // namespace orvex::test
