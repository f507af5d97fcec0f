#pragma once
// The register record of tdcall_probe.S: the module's register image in its
// own order (the generated TDX_ARGS_ offsets), then RAX.
#include "orvex/tdx_asm_offsets.h"

#define PROBE_rax (TDX_ARGS_rsi + 8)

#define PROBE_PATTERN_RBX 0xb0b0b0b0b0b0b0b0
#define PROBE_PATTERN_R12 0xc12c12c12c12c12c
#define PROBE_PATTERN_R13 0xc13c13c13c13c13c
#define PROBE_PATTERN_R14 0xc14c14c14c14c14c
#define PROBE_PATTERN_R15 0xc15c15c15c15c15c

#ifndef __ASSEMBLER__
#include <stddef.h>

#include "boot/coco/tdx.h"

struct tdcall_probe_regs {
  orvex::tdx_module_args regs;
  orvex::u64 rax;
};
static_assert(offsetof(tdcall_probe_regs, rax) == PROBE_rax);

extern "C" orvex::u64 tdcall_probe(orvex::u64 leaf, orvex::tdx_module_args *args,
                                   orvex::u64 all_regs, tdcall_probe_regs *out);
#endif
