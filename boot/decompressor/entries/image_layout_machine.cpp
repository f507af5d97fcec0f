// The image's layout as the linker script defines it.
#include "boot/decompressor/entries/image_layout.h"

extern "C" {
extern char _head[] __attribute__((visibility("hidden")));
extern char _end[] __attribute__((visibility("hidden")));
extern char boot_pgtable_area[] __attribute__((visibility("hidden")));
}

namespace orvex {

u64 image_head_address() { return reinterpret_cast<u64>(_head); }
u64 image_end_address() { return reinterpret_cast<u64>(_end); }
u64 boot_pgtable_area_address() { return reinterpret_cast<u64>(boot_pgtable_area); }

}  // namespace orvex
