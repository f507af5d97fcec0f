#pragma once
// The kernel proper's IDT: every exception ends the run with a report.
#include "orvex/types.h"
#include "orvex/x86_descriptors.h"

namespace orvex::kernel {

void idt_init();

}  // namespace orvex::kernel

extern "C" [[noreturn]] void kernel_exception(orvex::u64 vector, orvex::u64 error, orvex::u64 rip);
