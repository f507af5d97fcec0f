#pragma once
// The rule by which the image's build arrives at init_size from the kernel
// proper's measured figures and its own layout. On the decompressor road the
// image copies itself to the top of the init_size area and inflates the
// payload from there down to the area's start, so the area must hold:
//  - what the decompression asks for at the output (kernel_needed_size);
//  - the inflated data below the copy's code;
//  - the payload far enough above the output that the inflater's writing
//    position never reaches bytes it has still to read
//    (payload_inflate_overrun).
#include "orvex/kernel_link.h"
#include "orvex/round.h"
#include "orvex/types.h"

namespace orvex {

struct init_size_inputs {
  u64 kernel_extent_size;
  u64 payload_output_size;
  u64 payload_inflate_overrun;
  u64 image_copy_size;  // from the protected-mode start to the end of the page-table area
  u64 payload_offset;   // where the payload starts in the copy
  u64 code_offset;      // first code byte after the payload in the copy
  u64 alignment;        // a power of two
};

// The output address and the size the decompressor reserves there move in
// these steps.
inline constexpr u64 kernel_destination_align = load_segment_align;

// Memory the decompression needs from the output address: the inflated data
// or the placed kernel proper, whichever is larger, in whole steps.
constexpr u64 kernel_needed_size(u64 payload_output_size, u64 kernel_extent_size) {
  const u64 extent = payload_output_size > kernel_extent_size ? payload_output_size : kernel_extent_size;
  return round_up(extent, kernel_destination_align);
}

constexpr u64 kernel_init_size(const init_size_inputs &in) {
  u64 size = kernel_needed_size(in.payload_output_size, in.kernel_extent_size);
  // copy start + payload_offset >= overrun, with copy start = init_size - copy size
  u64 for_reading = in.payload_inflate_overrun + in.image_copy_size;
  for_reading = for_reading > in.payload_offset ? for_reading - in.payload_offset : 0;
  // copy start + code_offset >= end of the inflated data
  u64 for_code = in.payload_output_size + in.image_copy_size;
  for_code = for_code > in.code_offset ? for_code - in.code_offset : 0;
  size = size > for_reading ? size : for_reading;
  size = size > for_code ? size : for_code;
  size = size > in.image_copy_size ? size : in.image_copy_size;
  return round_up(size, in.alignment);
}

}  // namespace orvex
