// The machine side of boot/decompressor/mm_insn.h.
#include "boot/decompressor/mm_insn.h"

#include "boot/decompressor/idt.h"

namespace orvex {

// Reading CR2 needs volatile: without it the compiler could reuse an earlier value, although a
// page fault in between has changed the register.
u64 read_cr2() {
  u64 value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

void load_idt(const desc_ptr *descriptor) { asm volatile("lidt %0" : : "m"(*descriptor) : "memory"); }

void mfence() { asm volatile("mfence" : : : "memory"); }

void clflush(const volatile void *line) { asm volatile("clflush %0" : "+m"(*(volatile char *)line)); }

}  // namespace orvex
