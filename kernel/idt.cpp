/*
 * Builds a static table of exception gates from the assembly stubs' addresses, points the CPU at
 * it, and turns an exception that reaches kernel_exception into one fault line and a failed end of
 * the run.
 */
#include "kernel/idt.h"

#include "kernel/arch.h"
#include "kernel/entry_defs.h"
#include "kernel/report.h"

using namespace orvex;
using namespace orvex::kernel;

extern "C" const u64 exception_stub_table[KERNEL_EXCEPTION_VECTORS];

namespace {

gate_struct idt[KERNEL_EXCEPTION_VECTORS];

// Ring 0, no separate stack, interrupts off on entry.
gate_struct interrupt_gate(u64 handler) {
  gate_struct gate{};
  // The address is split over three fields: 0xffffffff81234567 gives 0x4567 here, 0x8123 in the
  // middle and 0xffffffff on top.
  gate.offset_low = static_cast<u16>(handler);
  gate.segment = gdt_selector_code64;
  gate.bits.type = gate_type_interrupt64;
  gate.bits.p = 1;
  gate.offset_middle = static_cast<u16>(handler >> 16);
  gate.offset_high = static_cast<u32>(handler >> 32);
  return gate;
}

}  // namespace

void orvex::kernel::idt_init() {
  for (u32 v = 0; v < KERNEL_EXCEPTION_VECTORS; ++v) {
    idt[v] = interrupt_gate(exception_stub_table[v]);
  }
  desc_ptr pointer{sizeof(idt) - 1, reinterpret_cast<u64>(idt)};
  asm volatile("lidt %0" : : "m"(pointer));
}

extern "C" void kernel_exception(u64 vector, u64 error, u64 rip) {
  report_line line;
  report_begin(&line, "fault");
  report_dec(&line, "vector", vector);
  report_hex(&line, "error", error);
  // The CPU sets CR2 on page faults; for other vectors this is a leftover value.
  report_hex(&line, "cr2", read_cr2());
  report_hex(&line, "rip", rip);
  report_emit(&line, report_serial);
  report_finish(false, "exception");
}
