#pragma once
// Calls into the TDX module: the TDCALL routines (tdcall.S in the image, a
// simulated module in host tests), hypervisor requests built on them, port I/O
// through the hypervisor and the acceptance of private memory.
#include <stddef.h>

#include "boot/coco/coco_driver_hooks.h"
#include "orvex/types.h"

namespace orvex {

// The register image exchanged with the TDX module. Callers zero it and set
// only what a call needs; tdcall.S reads the offsets generated from it.
struct tdx_module_args {
  u64 rcx;
  u64 rdx;
  u64 r8;
  u64 r9;
  u64 r10;
  u64 r11;
  u64 r12;
  u64 r13;
  u64 r14;
  u64 r15;
  u64 rbx;
  u64 rdi;
  u64 rsi;
};
static_assert(sizeof(tdx_module_args) == 13 * 8);
static_assert(offsetof(tdx_module_args, r10) == 0x20 && offsetof(tdx_module_args, rsi) == 0x60);

// TDCALL with RAX = leaf and RCX, RDX, R8-R11 from args; returns RAX, stores nothing back.
extern "C" u64 tdx_module_call(u64 leaf, tdx_module_args *args);
// TDCALL with all thirteen fields loaded and stored back; no register keeps a
// value the module or the hypervisor chose. Returns RAX.
extern "C" u64 tdx_module_call_all_regs(u64 leaf, tdx_module_args *args);

// A TDVMCALL: returns the hypervisor's status (R10); a failed TDCALL is fatal.
u64 __tdx_hypercall(tdx_module_args *args);
[[noreturn]] void __tdx_hypercall_failed();

// The port_io_ops replacements.
void tdx_port_out8(u8 value, u16 port);
u8 tdx_port_in8(u16 port);
void tdx_port_out16(u16 value, u16 port);

// Whether CPUID leaf 0x21 carries the TDX guest signature.
bool tdx_cpuid_says_guest();

// Accepts [start, end) with the largest pages that fit; false when a 4 KiB
// page is refused or the range is not 4 KiB granular.
bool tdx_accept_memory(u64 start, u64 end);

// Clears the module's state (the failure latch), for tests.
void tdx_guest_reset();

}  // namespace orvex
