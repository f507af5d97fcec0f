#pragma once
// The kernel proper's release: the first word of its version magic, also
// carried in its name note.
#include "orvex/types.h"

namespace orvex::kernel {

inline constexpr char kernel_release[] = "6.12.0-55.22.1.qv10_0.x86_64";
inline constexpr char kernel_note_owner[] = "Orvex";
inline constexpr u32 kernel_note_type_release = 0x100;

}  // namespace orvex::kernel
