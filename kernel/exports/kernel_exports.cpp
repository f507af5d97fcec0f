// The exports the kernel proper defines itself (the parameter type lives
// with the loader): the layout anchor, the stack-protector failure and the
// log.
#include "kernel/kernel_log.h"
#include "kernel/report.h"
#include "orvex/module.h"

using namespace orvex;
using namespace orvex::kernel;

// Never called: only its checksum matters, tying modules to the layout of
// the binding records.
extern "C" void module_layout(module *, modversion_info *, kernel_param *, const kernel_symbol *,
                              void *const *) {}

extern "C" [[noreturn]] void __stack_chk_fail() {
  kernel_log_line("stack-protector: kernel stack is corrupted");
  report_finish(false, "stack_chk_fail");
}

extern "C" int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = kernel_vlog(fmt, ap);
  va_end(ap);
  return n;
}
