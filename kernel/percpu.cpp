#include "kernel/percpu.h"

#include "kernel/arch.h"
#include "orvex/x86_msr.h"

using namespace orvex;
using namespace orvex::kernel;

// The fixed part first: the linker script keeps .percpu.first at offset 0.
__attribute__((section(".percpu.first"), used)) fixed_percpu_data percpu_fixed;
__attribute__((section(".percpu"))) u64 this_cpu_off;

extern "C" u8 __per_cpu_load[];

namespace orvex::kernel {

void percpu_init() {
  u64 base = reinterpret_cast<u64>(__per_cpu_load);
  write_msr(x86_msr_gs_base, base);
  // Zero-based symbols: their addresses are offsets into the area.
  auto *fixed = reinterpret_cast<fixed_percpu_data *>(base + reinterpret_cast<u64>(&percpu_fixed));
  auto *self = reinterpret_cast<u64 *>(base + reinterpret_cast<u64>(&this_cpu_off));
  *self = base;
  // Nothing secret is at stake in this kernel, but the canary must not be a
  // constant an overflow could write back: take the time-stamp counter.
  fixed->stack_canary = read_tsc() ^ 0x5a17'c0de'0f0e'd00dull;
}

}  // namespace orvex::kernel
