#include "boot/common/boot_heap.h"
#include "orvex/round.h"

namespace orvex {

// Serves blocks by moving a cursor upwards and counting the live ones; the free that brings the
// count to zero rewinds the cursor. Until boot_heap_set_bounds has run, every allocation returns
// null.
alignas(16) u8 boot_heap_area[boot_heap_size];
u64 boot_heap_start;
u64 boot_heap_end;
u64 boot_heap_cursor;
s32 boot_heap_live_count;

void boot_heap_reset() {
  boot_heap_start = 0;
  boot_heap_end = 0;
  boot_heap_cursor = 0;
  boot_heap_live_count = 0;
}

void boot_heap_set_bounds() {
  boot_heap_start = reinterpret_cast<u64>(boot_heap_area);
  boot_heap_end = boot_heap_start + boot_heap_size;
}

void *boot_heap_alloc(s32 size) {
  if (size < 0 || boot_heap_start == 0) {
    return nullptr;
  }
  u64 from = boot_heap_cursor != 0 ? boot_heap_cursor : boot_heap_start;
  u64 block = round_up(from, boot_heap_align);
  boot_heap_cursor = block + static_cast<u64>(size);
  // A block ending exactly at boot_heap_end is refused too, so even an empty heap gives at most
  // 65535 bytes.
  if (boot_heap_end != 0 && boot_heap_cursor >= boot_heap_end) {
    return nullptr;
  }
  ++boot_heap_live_count;
  return reinterpret_cast<void *>(block);
}

void boot_heap_free(void *) {
  if (--boot_heap_live_count == 0) {
    boot_heap_cursor = boot_heap_start;
  }
}

}  // namespace orvex
