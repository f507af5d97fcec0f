#pragma once
// What the build measured of the carried kernel proper, and where the image
// holds its payload: one record for both roads. The image's comes from the
// generated constants (payload_facts_machine.cpp); host tests supply their own.
#include "orvex/kernel_init_size.h"
#include "orvex/types.h"

namespace orvex {

struct kernel_payload_facts {
  u64 payload_address;      // the gzip member inside the image
  u32 payload_input_size;   // the member's length
  u32 payload_output_size;  // the inflated payload: ELF file plus relocation lists
  u64 kernel_extent_size;   // text start to the end of the break area
  u64 kernel_text_extent;   // the part made read-only and executable
};

kernel_payload_facts kernel_payload_facts_get();

// The area the kernel proper is unpacked into, by the rule init_size is
// built on: its extent or the inflated payload, whichever is larger, in
// whole 2 MiB steps.
constexpr u64 kernel_area_size(const kernel_payload_facts &facts) {
  return kernel_needed_size(facts.payload_output_size, facts.kernel_extent_size);
}

}  // namespace orvex
