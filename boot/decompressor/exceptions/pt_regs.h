#pragma once
// The register frame every boot exception stub builds on the interrupted
// stack. The stubs (assembly) and the handlers (C++) share the numbers below;
// the C++ side checks them against the record.

// Fifteen general registers pushed by the stub, lowest address first r15.
#define PT_REGS_SAVED_REGS 15
#define PT_REGS_ORIG_AX 0x78  // error code slot: pushed by the processor, or 0 by the stub
#define PT_REGS_IP 0x80

#ifndef __ASSEMBLER__
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

struct pt_regs {
  u64 r15;
  u64 r14;
  u64 r13;
  u64 r12;
  u64 bp;
  u64 bx;
  u64 r11;
  u64 r10;
  u64 r9;
  u64 r8;
  u64 ax;
  u64 cx;
  u64 dx;
  u64 si;
  u64 di;
  u64 orig_ax;
  u64 ip;
  union {
    u64 cs;
    u64 csx;
  };
  u64 flags;
  u64 sp;
  union {
    u64 ss;
    u64 ssx;
  };
};

static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(PT_REGS_SAVED_REGS * 8 == PT_REGS_ORIG_AX);
static_assert(offsetof(pt_regs, di) == (PT_REGS_SAVED_REGS - 1) * 8);
static_assert(offsetof(pt_regs, orig_ax) == PT_REGS_ORIG_AX);
static_assert(offsetof(pt_regs, ip) == PT_REGS_IP);
static_assert(offsetof(pt_regs, cs) == 0x88);
static_assert(offsetof(pt_regs, flags) == 0x90);
static_assert(offsetof(pt_regs, sp) == 0x98);
static_assert(offsetof(pt_regs, ss) == 0xA0);

}  // namespace orvex
#endif
