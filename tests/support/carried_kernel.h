#pragma once
// What tests take from the kernel proper this build carries: the constants
// the build measured from it (build/generated/orvex), and the memory both
// roads set aside for it at the output, worked out here from its definition
// (the larger of the inflated data and the placed extent, in 2 MiB steps).
// Tests that include this are built with orvex_test_reads_build_facts.
#include <algorithm>

#include "orvex/kernel_payload_constants.h"

namespace orvex::test {

inline constexpr u64 carried_kernel_step = 0x20'0000;
inline constexpr u64 carried_kernel_area =
    (std::max<u64>(payload_output_size, kernel_extent_size) + carried_kernel_step - 1) / carried_kernel_step *
    carried_kernel_step;

}  // namespace orvex::test
