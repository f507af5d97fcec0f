#pragma once
// The kernel proper's IDT: every exception ends the run with a report.
#include "orvex/types.h"
#include "orvex/x86_descriptors.h"

namespace orvex::kernel {

struct __attribute__((packed)) idt_gate {
  u16 offset_low;
  u16 selector;
  u8 ist;
  u8 type_attr;
  u16 offset_mid;
  u32 offset_high;
  u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);

inline constexpr u8 idt_interrupt_gate = gate_present | gate_type_interrupt64;  // ring 0

void idt_init();

}  // namespace orvex::kernel

extern "C" [[noreturn]] void kernel_exception(orvex::u64 vector, orvex::u64 error, orvex::u64 rip);
