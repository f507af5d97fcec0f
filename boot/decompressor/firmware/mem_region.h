#pragma once
#include "orvex/types.h"

namespace orvex {

// A byte range of physical memory.
struct mem_region {
  u64 start;
  u64 size;
  constexpr bool operator==(const mem_region &) const = default;
};

// The end of a range, saturated at the top of the address space so that a
// range a loader or the firmware describes past 2^64 cannot wrap to a low end.
constexpr u64 mem_region_end(u64 start, u64 size) {
  return size > ~0ull - start ? ~0ull : start + size;
}

}  // namespace orvex
