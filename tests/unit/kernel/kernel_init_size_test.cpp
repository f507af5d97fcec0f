#include "orvex/kernel_init_size.h"

#include <string>

#include <gtest/gtest.h>

#include "orvex/kernel_payload_constants.h"
#include "orvex/payload_inflate_constants.h"

namespace orvex {
namespace {

// The layout constraints, checked from the result rather than from the rule.
// What the decompressor reserves at the output: the larger of the inflated
// data and the placed kernel proper, in whole 2 MiB steps.
u64 reserved_at_output(const init_size_inputs &in) {
  constexpr u64 step = 0x20'0000;
  const u64 larger = in.payload_output_size > in.kernel_extent_size ? in.payload_output_size : in.kernel_extent_size;
  return (larger + step - 1) / step * step;
}

void expect_layout_holds(const init_size_inputs &in, u64 init_size) {
  u64 copy_start = init_size - in.image_copy_size;
  EXPECT_GE(init_size, in.kernel_extent_size);
  EXPECT_GE(init_size, reserved_at_output(in));
  EXPECT_GE(copy_start + in.payload_offset, in.payload_inflate_overrun);
  EXPECT_GE(copy_start + in.code_offset, in.payload_output_size);
  EXPECT_EQ(init_size % in.alignment, 0u);
}

// Minimal: a page less breaks a constraint.
void expect_minimal(const init_size_inputs &in, u64 init_size) {
  const u64 smaller = init_size - in.alignment;
  const u64 copy_start = smaller - in.image_copy_size;
  EXPECT_TRUE(smaller < in.kernel_extent_size || smaller < reserved_at_output(in) ||
              copy_start + in.payload_offset < in.payload_inflate_overrun ||
              copy_start + in.code_offset < in.payload_output_size);
}

// The figures this build measured from the kernel proper it carries, in
// images whose copy is laid out in the ways the image can be: the payload
// near the start of the copy or further in, little or much code after it.
TEST(KernelInitSize, TheBuildsFiguresFitTheirArea) {
  for (u64 payload_offset : {u64{0x2cc}, u64{0x1'0000}}) {
    for (u64 code_after : {u64{0x1000}, u64{0x10'0000}}) {
      SCOPED_TRACE("payload at " + std::to_string(payload_offset) + ", code " + std::to_string(code_after));
      const u64 code_offset = payload_offset + payload_input_size;
      const init_size_inputs in{kernel_extent_size, payload_output_size, payload_inflate_overrun,
                                code_offset + code_after, payload_offset, code_offset, 0x1000};
      const u64 size = kernel_init_size(in);
      expect_layout_holds(in, size);
      expect_minimal(in, size);
    }
  }
}

TEST(KernelInitSize, EachConstraintCanBeTheLargest) {
  const init_size_inputs cases[] = {
      {0x800'0000, 0x100'0000, 0x10'0000, 0x10'0000, 0x2cc, 0x8'0000, 0x1000},  // the extent
      {0x10'0000, 0x100'0000, 0x4000'0000, 0x10'0000, 0x2cc, 0x8'0000, 0x1000},  // the inflater's lead
      {0x10'0000, 0x400'0000, 0x10'0000, 0x20'0000, 0x2cc, 0x1'0000, 0x1000},    // the copy's code
      {0x10'0000, 0x62'a4d4, 0x10'0000, 0x10'0000, 0x2cc, 0x60'0000, 0x1000},    // the output's reservation
  };
  for (const init_size_inputs &in : cases) {
    u64 size = kernel_init_size(in);
    expect_layout_holds(in, size);
    expect_minimal(in, size);
  }
}

}  // namespace
}  // namespace orvex
