#pragma once
// The decompressor's only dynamic memory: a bump allocator over a static area
// of the image's uninitialised data, emptied as a whole when every block it
// handed out has been freed.
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 boot_heap_size = 0x1'0000;  // 64 KiB
inline constexpr u64 boot_heap_align = 8;

extern u8 boot_heap_area[boot_heap_size];
extern u64 boot_heap_start;   // 0 while the bounds are not set
extern u64 boot_heap_end;     // 0: allocations have no upper bound
extern u64 boot_heap_cursor;  // 0 while nothing was allocated: read as boot_heap_start
extern s32 boot_heap_live_count;
// Back to the state before boot_heap_set_bounds.
void boot_heap_reset();

// Points the heap at boot_heap_area; cursor and live count are left alone.
void boot_heap_set_bounds();

// A block of `size` bytes, 8-byte aligned, or NULL. Also NULL while the bounds
// are not set, so that address 0 is never handed out as a block.
void *boot_heap_alloc(s32 size);
// Releases one block; the pointer is not examined.
void boot_heap_free(void *block);

}  // namespace orvex
