#pragma once
// The instructions of the paging and exception code that the common CPU seam
// (orvex/x86_insn.h) does not carry: one instruction per function. The image
// links mm_insn_machine.cpp; host tests link a recording fake.
#include "orvex/types.h"

namespace orvex {

struct desc_ptr;

u64 read_cr2();
void load_idt(const desc_ptr *descriptor);
void mfence();
void clflush(const volatile void *line);

}  // namespace orvex
