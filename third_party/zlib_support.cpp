// The C routine the inflater needs from outside when it is built without a C
// library (Z_SOLO): zmemcpy, served by the boot library's memcpy. Inflate copies
// between separate buffers, or downwards when unpacking in place, so memcpy's
// overlap report stays quiet.
#include "boot/lib/string.h"

extern "C" {
#include "zutil.h"
}

extern "C" void ZLIB_INTERNAL zmemcpy(Bytef *dest, const Bytef *source, uInt len) {
  orvex::memcpy(dest, source, len);
}
