#include "kernel/idt.h"

#include "kernel/arch.h"
#include "kernel/entry_defs.h"
#include "kernel/report.h"

using namespace orvex;
using namespace orvex::kernel;

extern "C" const u64 exception_stub_table[KERNEL_EXCEPTION_VECTORS];

namespace {

idt_gate idt[KERNEL_EXCEPTION_VECTORS];

struct __attribute__((packed)) idt_pointer {
  u16 limit;
  u64 base;
};

}  // namespace

void orvex::kernel::idt_init() {
  for (u32 v = 0; v < KERNEL_EXCEPTION_VECTORS; ++v) {
    u64 handler = exception_stub_table[v];
    idt[v] = idt_gate{static_cast<u16>(handler), gdt_selector_code64, 0, idt_interrupt_gate,
                      static_cast<u16>(handler >> 16), static_cast<u32>(handler >> 32), 0};
  }
  idt_pointer pointer{sizeof(idt) - 1, reinterpret_cast<u64>(idt)};
  asm volatile("lidt %0" : : "m"(pointer));
}

extern "C" void kernel_exception(u64 vector, u64 error, u64 rip) {
  report_line line;
  report_begin(&line, "fault");
  report_dec(&line, "vector", vector);
  report_hex(&line, "error", error);
  report_hex(&line, "cr2", read_cr2());
  report_hex(&line, "rip", rip);
  report_emit(&line, report_serial);
  report_finish(false, "exception");
}
