#pragma once
// The few instructions the stub's flow needs beyond orvex/x86_insn.h: the
// last moves before the kernel proper runs and the stops that never return.
// The image links stub_machine.S (C names, for the assembly); host tests link
// a recording stand-in.
#include "orvex/types.h"

namespace orvex {

struct boot_params;

// CLI and CLD: nothing may interrupt the trampoline or the jump once boot
// services are gone (the firmware's handlers may no longer be valid).
extern "C" void efi_stub_disable_interrupts();

// LGDT with the table's address and limit.
extern "C" void efi_stub_load_gdt(const void *table, u16 limit);

// Calls the paging-depth trampoline's copy at code with the new top-level
// table (its contract: boot selectors in the GDT, interrupts off).
extern "C" void efi_stub_call_trampoline(u64 code, u64 top_table);

// Jumps (does not call) to target with RSI = bp, interrupts and the direction
// flag cleared, on the stack the stub runs on.
extern "C" [[noreturn]] void efi_stub_enter_kernel(u64 target, boot_params *bp);


}  // namespace orvex
