#pragma once
// Where the kernel proper is linked, and how its relocation trailer names a
// place. Shared by the kernel proper, the unpacker and the build tools.
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 kernel_link_phys = 0x100'0000;  // 16 MiB
inline constexpr u64 kernel_link_virt = 0xffff'ffff'8100'0000;
// A trailer word w names the place at w (read as signed) + this bias from the
// start of the placed image: the low half of the link virtual base, negated.
inline constexpr u64 reloc_place_bias = 0x7f00'0000;
inline constexpr u64 load_segment_align = 0x20'0000;  // 2 MiB

static_assert(static_cast<u32>(kernel_link_virt) + static_cast<u32>(reloc_place_bias) == 0);

}  // namespace orvex
