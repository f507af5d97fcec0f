#include "orvex/boot_params.h"

namespace orvex {

// Initialised data, not zeroed data: routines that run before the image copies
// itself store the pointer, and the copy clears its zeroed data before use.
__attribute__((section(".data"))) boot_params *boot_params_ptr = nullptr;

}  // namespace orvex
