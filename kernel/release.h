#pragma once
// The kernel proper's release: the first word of its version magic, also
// carried in its name note. The macros exist for modules, which put the
// version magic in their .modinfo as one string literal.
#include "orvex/types.h"

#define ORVEX_KERNEL_RELEASE "6.12.0-55.22.1.qv10_0.x86_64"
#define ORVEX_VERMAGIC_PROPERTIES " SMP preempt mod_unload modversions "

namespace orvex::kernel {

inline constexpr char kernel_release[] = ORVEX_KERNEL_RELEASE;
// The release, then the build properties, with the trailing blank.
inline constexpr char kernel_vermagic[] = ORVEX_KERNEL_RELEASE ORVEX_VERMAGIC_PROPERTIES;
inline constexpr char kernel_note_owner[] = "Orvex";
inline constexpr u32 kernel_note_type_release = 0x100;

}  // namespace orvex::kernel
