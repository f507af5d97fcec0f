#pragma once
// The paging-depth trampoline: position-independent code that leaves 64-bit
// mode, switches paging off, loads a new top-level table, flips CR4.LA57 and
// returns in 64-bit mode. It runs from a copy in low memory; the numbers here
// are shared by its assembly and the C++ that copies and calls it.

#define PAGING_TRAMPOLINE_SIZE 0xA0
// Where the blob keeps the offset of its far jump's 32-bit target operand.
#define PAGING_TRAMPOLINE_JUMP_OFFSET_FIELD 0x66

#ifndef __ASSEMBLER__
#include "orvex/types.h"
#include "orvex/x86_regs.h"

namespace orvex {

inline constexpr u64 paging_trampoline_size = PAGING_TRAMPOLINE_SIZE;
inline constexpr u64 paging_trampoline_jump_offset_field = PAGING_TRAMPOLINE_JUMP_OFFSET_FIELD;

// The blob (paging_trampoline.S). Copy it whole, then add the copy's address
// to the u32 at the offset stored in its jump-offset field.
extern "C" const u8 paging_mode_trampoline[PAGING_TRAMPOLINE_SIZE];

// Calls the copy at code (below 4 GiB, identity-mapped) with the physical
// address of the new top-level table; the GDT must hold the boot selectors.
void paging_trampoline_call(u64 code, u64 top_table);

}  // namespace orvex
#endif
