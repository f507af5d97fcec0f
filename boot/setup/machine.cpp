// The machine side of the seam in 16-bit code: one instruction (or a short
// fixed sequence) per routine. All data is addressed DS-relative at segment
// offset 0, so a pointer is its own segment offset.
#include "boot/setup/machine.h"

namespace orvex {

u8 setup_port_in8(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void setup_port_out8(u8 value, u16 port) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }

void setup_port_out16(u16 value, u16 port) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }

u16 setup_segment() {
  u16 ds;
  asm("movw %%ds, %0" : "=rm"(ds));
  return ds;
}

u16 setup_fs() {
  u16 fs;
  asm volatile("movw %%fs, %0" : "=rm"(fs));
  return fs;
}

u16 setup_gs() {
  u16 gs;
  asm volatile("movw %%gs, %0" : "=rm"(gs));
  return gs;
}

u32 setup_offset_of(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

void *setup_pointer_at(u32 offset) { return reinterpret_cast<void *>(static_cast<uintptr_t>(offset)); }

u32 setup_stack_pointer() {
  u32 sp;
  asm volatile("movl %%esp, %0" : "=rm"(sp));
  return sp;
}

// FS is free in the setup: every far access loads it.
u8 far_read_u8(u16 segment, u16 offset) {
  u8 v;
  asm volatile("movw %1, %%fs; movb %%fs:(%2), %0" : "=q"(v) : "rm"(segment), "r"(u32{offset}) : "memory");
  return v;
}

u16 far_read_u16(u16 segment, u16 offset) {
  u16 v;
  asm volatile("movw %1, %%fs; movw %%fs:(%2), %0" : "=r"(v) : "rm"(segment), "r"(u32{offset}) : "memory");
  return v;
}

u32 far_read_u32(u16 segment, u16 offset) {
  u32 v;
  asm volatile("movw %1, %%fs; movl %%fs:(%2), %0" : "=r"(v) : "rm"(segment), "r"(u32{offset}) : "memory");
  return v;
}

void far_write_u16(u16 segment, u16 offset, u16 value) {
  asm volatile("movw %0, %%fs; movw %2, %%fs:(%1)" ::"rm"(segment), "r"(u32{offset}), "r"(value) : "memory");
}

void far_write_u32(u16 segment, u16 offset, u32 value) {
  asm volatile("movw %0, %%fs; movl %2, %%fs:(%1)" ::"rm"(segment), "r"(u32{offset}), "r"(value) : "memory");
}

// The CPU-instruction seam's 16-bit bodies.
void cpuid(u32 leaf, u32 subleaf, cpuid_regs *r) {
  asm volatile("cpuid" : "=a"(r->eax), "=b"(r->ebx), "=c"(r->ecx), "=d"(r->edx) : "a"(leaf), "c"(subleaf));
}

u64 rdmsr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return u64{hi} << 32 | lo;
}

void wrmsr(u32 msr, u64 value) {
  asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)) : "memory");
}

u64 read_cr0() {
  u32 v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}

void write_cr0(u64 value) { asm volatile("movl %0, %%cr0" ::"r"(static_cast<u32>(value)) : "memory"); }

u64 read_eflags() {
  u32 v;
  asm volatile("pushfl; popl %0" : "=r"(v));
  return v;
}

void write_eflags(u64 value) { asm volatile("pushl %0; popfl" ::"r"(static_cast<u32>(value)) : "cc", "memory"); }

x87_words x87_probe() {
  x87_words w = {0xFFFF, 0xFFFF};
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(w.status), "+m"(w.control));
  return w;
}

void setup_cpu_pause() { asm volatile("rep; nop"); }

void setup_disable_interrupts() { asm volatile("cli" ::: "memory"); }

void setup_load_idt(const setup_desc_ptr *p) { asm volatile("lidtl %0" ::"m"(*p)); }

void setup_load_gdt(const setup_desc_ptr *p) { asm volatile("lgdtl %0" ::"m"(*p)); }

// The far pointer sits in a global so that the call needs no stack-relative
// operand while the registers are saved on the stack.
static u32 realmode_swtch_target;

void setup_call_realmode_swtch(u32 far_pointer) {
  realmode_swtch_target = far_pointer;
  asm volatile(
      "pushal\n\t"
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "pushw %%fs\n\t"
      "pushw %%gs\n\t"
      "lcallw *%0\n\t"
      "popw %%gs\n\t"
      "popw %%fs\n\t"
      "popw %%es\n\t"
      "popw %%ds\n\t"
      "popal\n\t"
      "movzwl %%sp, %%esp" ::"m"(realmode_swtch_target)
      : "memory", "cc");
}

void setup_halt_forever() {
  for (;;)
    asm volatile("hlt");
}

}  // namespace orvex
