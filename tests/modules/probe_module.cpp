// The test suite's own module: it imports the log and the int parameter type,
// takes one parameter, and logs from its init and exit. Built twice: for host
// tests (position independent, so it runs near the test program) and for the
// kernel proper (kernel code model).
#include "kernel/release.h"
#include "orvex/module.h"

using namespace orvex;

extern "C" int printk(const char *fmt, ...);
extern "C" const kernel_param_ops param_ops_int;
extern "C" struct module __this_module;

#define PROBE_MODINFO(tag, text)                                                            \
  __attribute__((section(".modinfo"), used, aligned(1))) const char probe_modinfo_##tag[] = \
      #tag "=" text

PROBE_MODINFO(name, "probe");
PROBE_MODINFO(vermagic, ORVEX_KERNEL_RELEASE ORVEX_VERMAGIC_PROPERTIES);
PROBE_MODINFO(intree, "Y");
PROBE_MODINFO(retpoline, "Y");
PROBE_MODINFO(srcversion, "0D1E2C3B4A5968778695A4B");
PROBE_MODINFO(qvosversion, "10.0");
PROBE_MODINFO(parm, "greet_count:How many greetings init logs");

namespace {

int greet_count = 1;
const char greet_count_name[] = "greet_count";

__attribute__((section("__param"), used, aligned(8))) const kernel_param probe_param_greet_count = {
    greet_count_name, &__this_module, &param_ops_int, 0, -1, 0, {&greet_count}};

}  // namespace

#if defined(PROBE_IN_KERNEL)
extern "C" unsigned long this_cpu_off;

// Through the per-processor segment: this_cpu_off holds the segment's own
// base (the value of the export is the variable's offset in it), and the
// stack canary sits at %gs:40.
void report_percpu() {
  unsigned long self, canary;
  asm volatile("movq %%gs:this_cpu_off, %0" : "=r"(self));
  asm volatile("movq %%gs:40, %0" : "=r"(canary));
  unsigned low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(0xC0000101u));
  unsigned long gs_base = static_cast<unsigned long>(high) << 32 | low;
  printk("probe: this_cpu_off %s the GS base, canary %s\n", self == gs_base ? "is" : "is not",
         canary != 0 ? "set" : "zero");
}
#endif

extern "C" int probe_init() {
  printk("probe: init greet_count=%d\n", greet_count);
#if defined(PROBE_IN_KERNEL)
  report_percpu();
#endif
  for (int i = 0; i < greet_count && i < 3; ++i)
    printk("probe: hello %d\n", i);
  return greet_count < 0 ? -22 : 0;
}

extern "C" void probe_exit() { printk("probe: exit\n"); }

extern "C" {
__attribute__((section(".gnu.linkonce.this_module"), used)) struct module __this_module = {
    .name = "probe", .init = probe_init, .exit = probe_exit};
}
