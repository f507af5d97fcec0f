// The answer on the decompressor road, where the UEFI stub's option parser
// never runs. An image that links the stub's options takes its answer instead.
#include "boot/common/efi_soft_reserve.h"

namespace orvex {

bool efi_soft_reserve_allowed() { return true; }

}  // namespace orvex
