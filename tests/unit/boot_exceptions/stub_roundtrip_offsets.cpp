// The pt_regs offsets stub_roundtrip.S loads and stores the registers at:
// compiled to assembly only, turned into orvex/stub_roundtrip_offsets.h.
#include <stddef.h>

#include "boot/decompressor/exceptions/pt_regs.h"
#include "tools/asm_offsets/asm_define.h"

namespace orvex {

void stub_roundtrip_offsets() {
  DEFINE(PT_R15, offsetof(pt_regs, r15));
  DEFINE(PT_R14, offsetof(pt_regs, r14));
  DEFINE(PT_R13, offsetof(pt_regs, r13));
  DEFINE(PT_R12, offsetof(pt_regs, r12));
  DEFINE(PT_BP, offsetof(pt_regs, bp));
  DEFINE(PT_BX, offsetof(pt_regs, bx));
  DEFINE(PT_R11, offsetof(pt_regs, r11));
  DEFINE(PT_R10, offsetof(pt_regs, r10));
  DEFINE(PT_R9, offsetof(pt_regs, r9));
  DEFINE(PT_R8, offsetof(pt_regs, r8));
  DEFINE(PT_AX, offsetof(pt_regs, ax));
  DEFINE(PT_CX, offsetof(pt_regs, cx));
  DEFINE(PT_DX, offsetof(pt_regs, dx));
  DEFINE(PT_SI, offsetof(pt_regs, si));
  DEFINE(PT_DI, offsetof(pt_regs, di));
}

}  // namespace orvex
