#pragma once
// The kernel proper's machine seam: one instruction per routine.
#include "kernel/entry_defs.h"
#include "orvex/types.h"

namespace orvex::kernel {

inline constexpr u32 msr_gs_base = KERNEL_MSR_GS_BASE;
inline constexpr u64 cr4_la57 = 1ull << 12;

inline void outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline void outl(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
inline u8 inb(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline u32 inl(u16 port) {
  u32 value;
  asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline u64 read_cr2() {
  u64 value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}
inline u64 read_cr4() {
  u64 value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}
inline u64 read_msr(u32 msr) {
  u32 low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return static_cast<u64>(high) << 32 | low;
}

}  // namespace orvex::kernel

// Interrupts off, HLT for ever (entry.S).
extern "C" [[noreturn]] void kernel_halt_forever();
