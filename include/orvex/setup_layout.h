#pragma once
// Where things lie in the real-mode part's 64 KiB segment (offsets from the
// segment base, which is also file offset 0 of the image). The setup's linker
// script, its entry assembly and the image builder read the same values, so
// this header is plain macros for them and typed constants for C++.
#define SETUP_CODE_START 0x26C          /* the target of the jump at 0x200 */
#define SETUP_COMPAT_OFFSET 0x4000      /* the .compat record, filled by the image builder */
#define SETUP_COMPAT_SLOT 0x20          /* the record, its terminator and zero fill */
#define SETUP_VERSION_TEXT_OFFSET 0x4500
#define SETUP_VERSION_TEXT_SLOT 0x100   /* the kernel version text with its NUL */
#define SETUP_PART_SIZE 0x5000          /* the real-mode part in the file */
#define SETUP_IMAGE_END 0x5C00          /* end of the zero-initialised data in memory */
#define SETUP_END_MARKER 0x5A5AAA55
#define SETUP_STACK_RESERVE 0x400       /* stack kept below its top, out of the heap */
#define SETUP_HEAP_END_BIAS 0x200       /* heap_end_ptr counts from 0x200 into the segment */
/* Offsets of the loaded header's fields in the segment (checked below). */
#define SETUP_HDR_LOADFLAGS 0x211
#define SETUP_HDR_HEAP_END_PTR 0x224
#define SETUP_LOADFLAGS_CAN_USE_HEAP 0x80

#if !defined(__ASSEMBLER__) && !defined(ORVEX_LINKER_SCRIPT)
#include <stddef.h>

#include "orvex/setup_header.h"

namespace orvex {

inline constexpr u32 setup_code_start = SETUP_CODE_START;
inline constexpr u32 setup_compat_offset = SETUP_COMPAT_OFFSET;
inline constexpr u32 setup_compat_slot = SETUP_COMPAT_SLOT;
inline constexpr u32 setup_version_text_offset = SETUP_VERSION_TEXT_OFFSET;
inline constexpr u32 setup_version_text_slot = SETUP_VERSION_TEXT_SLOT;
inline constexpr u32 setup_part_size = SETUP_PART_SIZE;
inline constexpr u32 setup_image_end = SETUP_IMAGE_END;
inline constexpr u32 setup_end_marker_value = SETUP_END_MARKER;
inline constexpr u32 setup_stack_reserve = SETUP_STACK_RESERVE;
inline constexpr u32 setup_heap_end_bias = SETUP_HEAP_END_BIAS;

static_assert(setup_code_start == setup_header_offset + setup_header_size);
static_assert(SETUP_HDR_LOADFLAGS == setup_header_offset + offsetof(setup_header, loadflags));
static_assert(SETUP_HDR_HEAP_END_PTR == setup_header_offset + offsetof(setup_header, heap_end_ptr));
static_assert(SETUP_LOADFLAGS_CAN_USE_HEAP == loadflags_can_use_heap);
// The header's default heap_end_ptr grants the loader's minimum: the setup
// image and a stack behind it.
static_assert(setup_heap_end_ptr_default == setup_image_end + setup_stack_reserve - setup_heap_end_bias);
static_assert(setup_part_size == setup_compat_offset + 0x1000);

}  // namespace orvex
#endif
