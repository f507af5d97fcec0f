// Where the image's link put the boot heap, for the driver's checks.
#include "boot/common/boot_heap.h"
#include "boot/decompressor/driver/driver.h"

namespace orvex {

u64 boot_heap_address() { return reinterpret_cast<u64>(boot_heap_area); }

}  // namespace orvex
