// The machine side of the CPU-instruction seam (include/orvex/x86_insn.h).
#include "orvex/x86_insn.h"

namespace orvex {

void cpuid(u32 leaf, u32 subleaf, cpuid_regs *regs) {
  // ECX is loaded as well because some leaves select their output by subleaf.
  asm volatile("cpuid"
               : "=a"(regs->eax), "=b"(regs->ebx), "=c"(regs->ecx), "=d"(regs->edx)
               : "a"(leaf), "c"(subleaf));
}

u64 read_cr0() {
  u64 value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}

void write_cr0(u64 value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }

u64 read_cr3() {
  u64 value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

// The memory clobber keeps the compiler from moving page-table stores past the load that makes the
// processor use them.
void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

u64 read_cr4() {
  u64 value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

void write_cr4(u64 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

u64 read_eflags() {
  u64 value;
  asm volatile("pushfq\n\tpopq %0" : "=r"(value));
  return value;
}

void write_eflags(u64 value) { asm volatile("pushq %0\n\tpopfq" : : "r"(value) : "memory", "cc"); }

x87_words x87_probe() {
  // The all-ones words survive only if no x87 unit stores over them; after fninit a present one
  // gives status 0 and control 0x37F.
  x87_words words = {0xFFFF, 0xFFFF};
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(words.status), "+m"(words.control));
  return words;
}

u64 rdmsr(u32 msr) {
  u32 low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 2
  // give 0x100000002.
  return static_cast<u64>(high) << 32 | low;
}

void wrmsr(u32 msr, u64 value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32))
               : "memory");
}

u64 rdtsc() {
  u32 low, high;
  // Not a serialising instruction, so the processor may read the counter before earlier
  // instructions finish.
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return static_cast<u64>(high) << 32 | low;
}

bool rdrand(u64 *value) {
  bool ok;
  // The carry flag reports success; on false the value is not random and the caller has to retry,
  // as kaslr_get_random_long does.
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}

u64 read_cr2() {
  u64 value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

void load_idt(const desc_ptr *descriptor) { asm volatile("lidt %0" : : "m"(*descriptor) : "memory"); }

void load_gdt(const desc_ptr *descriptor) {
  // Segment registers keep their cached descriptors until they are reloaded.
  asm volatile("lgdt %0" : : "m"(*descriptor) : "memory");
}

void disable_interrupts() { asm volatile("cli" : : : "memory"); }

void clear_direction() { asm volatile("cld" : : : "memory"); }

void mfence() { asm volatile("mfence" : : : "memory"); }

// The read-write operand makes the compiler finish pending stores to that byte before the flush.
void clflush(const volatile void *line) { asm volatile("clflush %0" : "+m"(*(volatile char *)line)); }

}  // namespace orvex
