#pragma once
// The stub's two control transfers beyond orvex/x86_insn.h: the call into the
// paging-depth trampoline and the jump into the kernel proper. The image
// links stub_machine.S (C names, for the assembly); host tests link a
// recording stand-in.
#include "orvex/types.h"

namespace orvex {

struct boot_params;

// Calls the paging-depth trampoline's copy at code with the new top-level
// table (its contract: boot selectors in the GDT, interrupts off).
extern "C" void efi_stub_call_trampoline(u64 code, u64 top_table);

// Jumps (does not call) to target with RSI = bp, interrupts and the direction
// flag cleared, on the stack the stub runs on.
extern "C" [[noreturn]] void efi_stub_enter_kernel(u64 target, boot_params *bp);

}  // namespace orvex
