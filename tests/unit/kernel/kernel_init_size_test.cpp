#include "orvex/kernel_init_size.h"

#include <gtest/gtest.h>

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

TEST(KernelInitSize, CarriedFiguresFitTheCarriedArea) {
  // The carried kernel: the gap starts at 0x32a72d6 and never falls below 0x61000.
  init_size_inputs in{0x3630000, 0x413ec84, 0x32a72d6 - 0x61000, 0xf5d000, 0x2cc, 0x41a0ac0 - 0x32a7000, 0x1000};
  u64 size = kernel_init_size(in);
  expect_layout_holds(in, size);
  EXPECT_LE(size, 0x4204000u);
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
    // Minimal: a page less breaks a constraint.
    u64 smaller = size - in.alignment;
    u64 copy_start = smaller - in.image_copy_size;
    EXPECT_TRUE(smaller < in.kernel_extent_size || smaller < reserved_at_output(in) ||
                copy_start + in.payload_offset < in.payload_inflate_overrun ||
                copy_start + in.code_offset < in.payload_output_size);
  }
}

}  // namespace
}  // namespace orvex
