#pragma once
// A scriptable processor behind the CPU-instruction seam (orvex/x86_insn.h)
// for host tests. The seam functions are free functions, so the processor is
// one global; fake_cpu_reset() turns it back into a plain 64-bit processor with
// nothing scripted. Every instruction is counted or logged for assertions.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "orvex/types.h"
#include "orvex/x86_insn.h"

namespace orvex::test {

struct fake_cpu_state {
  // CPUID answers: an exact (leaf, subleaf) entry first, then a leaf entry that
  // answers every subleaf, else all zero. A hook (a hypervisor's intercept, say)
  // runs before the tables and answers when it returns true.
  std::map<std::pair<u32, u32>, cpuid_regs> cpuid_by_subleaf;
  std::map<u32, cpuid_regs> cpuid_by_leaf;
  std::function<bool(u32 leaf, u32 subleaf, cpuid_regs *regs)> cpuid_hook;
  unsigned cpuid_count = 0;
  std::vector<std::pair<u32, u32>> cpuid_log;  // (leaf, subleaf) in execution order

  u64 cr0 = 0;
  u64 cr3 = 0;
  u64 cr4 = 0;
  unsigned cr0_writes = 0;
  unsigned cr3_writes = 0;
  unsigned cr4_writes = 0;

  // Writes leave the bits of eflags_fixed_mask as they are.
  u64 eflags = 0;
  u64 eflags_fixed_mask = 0;
  unsigned eflags_writes = 0;

  // x87 unit: when present, the probe reads these words; when absent, the
  // stores do nothing and the probe sees its presets. With CR0.EM or CR0.TS
  // set the real FNINIT raises #NM: the fake counts a fault and stores nothing.
  bool x87_present = true;
  u16 x87_status = 0;
  u16 x87_control = 0;
  unsigned x87_probes = 0;
  unsigned x87_faults = 0;

  // MSRs: an unmapped MSR reads 0. Reads and writes are logged in order.
  std::map<u32, u64> msrs;
  std::vector<u32> msr_reads;
  std::vector<std::pair<u32, u64>> msr_writes;

  // RDTSC takes queued values first, then counts up from tsc by tsc_step.
  std::deque<u64> rdtsc_queue;
  u64 tsc = 0;
  u64 tsc_step = 0;
  unsigned rdtsc_count = 0;

  // RDRAND takes queued results (nullopt: the attempt fails); an empty queue fails.
  std::deque<std::optional<u64>> rdrand_queue;
  unsigned rdrand_count = 0;

  // CLI and CLD, counted.
  unsigned interrupts_disabled = 0;
  unsigned direction_clears = 0;

  // Each HLT of boot_halt_forever counts, then runs on_halt, which may throw
  // to leave the loop (it never returns otherwise).
  unsigned halt_count = 0;
  std::function<void()> on_halt;

  // Scripting helpers.
  void set_cpuid(u32 leaf, u32 subleaf, cpuid_regs regs) { cpuid_by_subleaf[{leaf, subleaf}] = regs; }
  void set_cpuid_leaf(u32 leaf, cpuid_regs regs) { cpuid_by_leaf[leaf] = regs; }
  // Leaf 0: the highest standard leaf and the 12-character vendor text.
  void set_vendor(u32 max_leaf, const char (&vendor)[13]);
  // Whether EFLAGS.ID can be flipped, i.e. whether CPUID exists.
  void set_id_flag_toggles(bool toggles);
  unsigned cpuid_executions(u32 leaf) const;
};

fake_cpu_state &fake_cpu();

// A 64-bit processor in long mode with an x87 unit, a toggling ID flag and
// nothing scripted: CPUID answers zero everywhere, RDRAND fails, RDTSC reads 0.
void fake_cpu_reset();

}  // namespace orvex::test
