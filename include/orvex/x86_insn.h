#pragma once
// The CPU-instruction seam: one instruction (or one fixed sequence) per
// function, so the logic around them runs unchanged in host tests. The image
// links the inline-assembly bodies; host tests link a scripted fake processor.
#include "orvex/types.h"
#include "orvex/x86_descriptors.h"

namespace orvex {

struct cpuid_regs {
  u32 eax;
  u32 ebx;
  u32 ecx;
  u32 edx;
};

// CPUID with EAX = leaf and ECX = subleaf.
void cpuid(u32 leaf, u32 subleaf, cpuid_regs *regs);

u64 read_cr0();
void write_cr0(u64 value);
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
void write_cr4(u64 value);

// The flags register (PUSHF/POPF); callers keep the value to restore it.
u64 read_eflags();
void write_eflags(u64 value);

// FNINIT, then FNSTSW and FNSTCW into words preset to 0xFFFF: without an x87
// unit the stores do nothing and both words stay 0xFFFF.
struct x87_words {
  u16 status;
  u16 control;
};
x87_words x87_probe();

u64 rdmsr(u32 msr);
void wrmsr(u32 msr, u64 value);

u64 rdtsc();

// One RDRAND attempt: true with *value set when the processor had a number.
bool rdrand(u64 *value);

// The image's one halt routine (boot/common/halt.S): HLT for ever, with the
// interrupt flag left as it is or cleared first.
extern "C" [[noreturn]] void boot_halt_forever();
extern "C" [[noreturn]] void boot_halt_forever_cli();

// The faulting address of the last page fault.
u64 read_cr2();
void load_idt(const desc_ptr *descriptor);
void load_gdt(const desc_ptr *descriptor);
void disable_interrupts();  // CLI
void clear_direction();     // CLD
void mfence();
void clflush(const volatile void *line);

}  // namespace orvex
