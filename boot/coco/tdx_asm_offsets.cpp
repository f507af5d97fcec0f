// Compiled to assembly only, never linked: the record offsets and leaf
// numbers of tdcall.S.
#include <stddef.h>

#include "boot/coco/tdx.h"
#include "tools/asm_offsets/asm_define.h"

namespace orvex {

#define TDX_ARG(reg) DEFINE(TDX_ARGS_##reg, offsetof(tdx_module_args, reg))

void tdx_asm_offsets() {
  TDX_ARG(rcx);
  TDX_ARG(rdx);
  TDX_ARG(r8);
  TDX_ARG(r9);
  TDX_ARG(r10);
  TDX_ARG(r11);
  TDX_ARG(r12);
  TDX_ARG(r13);
  TDX_ARG(r14);
  TDX_ARG(r15);
  TDX_ARG(rbx);
  TDX_ARG(rdi);
  TDX_ARG(rsi);
}

}  // namespace orvex
