// The machine side of paging_trampoline_call: an ordinary 64-bit call into
// the copy, which keeps exactly the registers the calling convention keeps.
#include "boot/common/paging_trampoline.h"

namespace orvex {

void paging_trampoline_call(u64 code, u64 top_table) {
  reinterpret_cast<void (*)(u64)>(code)(top_table);
}

}  // namespace orvex
