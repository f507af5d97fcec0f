#pragma once
// Where the kernel proper is linked and may be placed, and how its relocation
// trailer names a place. Shared by the kernel proper, the image, the host
// tools and the build: cmake/link_facts.cmake reads the literal values below,
// so each stays written here alone.
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 kernel_link_phys = 0x100'0000;  // 16 MiB
inline constexpr u64 kernel_link_virt = 0xffff'ffff'8100'0000;
// The alignment of the kernel proper's load segments and of every place it is
// put at, physical or virtual.
inline constexpr u64 load_segment_align = 0x20'0000;  // 2 MiB
// The kernel mapping: the kernel proper's virtual addresses lie in the 1 GiB
// from its start, and a virtual offset of kernel_link_phys is no relocation.
inline constexpr u64 kernel_map_virt = 0xffff'ffff'8000'0000;
inline constexpr u64 kernel_map_size = 0x4000'0000;  // 1 GiB
// What virtual randomisation may use: from the link offset to the mapping's end.
inline constexpr u64 kernel_virt_window = kernel_map_size - kernel_link_phys;

// A trailer word w names the place at w (read as signed) + this bias from the
// start of the placed image: the low half of the link virtual base, negated.
inline constexpr u64 reloc_place_bias = 0x7f00'0000;

static_assert(kernel_link_virt == kernel_map_virt + kernel_link_phys);
static_assert(kernel_link_phys % load_segment_align == 0);
static_assert(static_cast<u32>(kernel_link_virt) + static_cast<u32>(reloc_place_bias) == 0);

}  // namespace orvex
