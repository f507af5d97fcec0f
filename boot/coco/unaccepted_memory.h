#pragma once
// Memory the firmware left unaccepted: the bitmap table both roads share, the
// acceptance of what the image needs and the dispatch to the platform's
// acceptance. The stub's two steps are declared in stub_coco_steps.h, the
// decompressor's in coco_driver_hooks.h.
#include "orvex/efi/unaccepted_memory.h"
#include "orvex/types.h"

namespace orvex {

// The table in use, or null (zeroed data).
extern efi_unaccepted_memory *unaccepted_bitmap_ptr;
// The cached TDX test of platform_accept_memory (zeroed data).
extern u8 tdx_platform_probed;
extern u8 platform_is_tdx;

// Accepts [start, end) on the platform found; does not return on failure.
void platform_accept_memory(u64 start, u64 end);
// Whether platform_accept_memory knows how to accept memory here.
bool platform_can_accept_memory();

// Clears the module's globals, for tests.
void unaccepted_memory_reset();

}  // namespace orvex
