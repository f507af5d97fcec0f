// The host side of the CPU-instruction seam: every seam function acts on the
// scripted processor of fake_cpu.h.
#include "tests/support/fake_cpu.h"

#include <cstring>

#include "orvex/x86_regs.h"

namespace orvex::test {

namespace {

// The x87 words right after FNINIT on a real unit.
constexpr u16 x87_status_after_init = 0x0000;
constexpr u16 x87_control_after_init = 0x037F;

// The fixed mask holds just the architecturally fixed flags, so the ID flag starts out changeable.
fake_cpu_state make_reset_state() {
  fake_cpu_state s;
  s.cr0 = x86_cr0_pe | x86_cr0_mp | x86_cr0_et | x86_cr0_ne | x86_cr0_wp | x86_cr0_pg;
  s.eflags = x86_eflags_fixed;
  s.eflags_fixed_mask = x86_eflags_fixed;
  s.x87_status = x87_status_after_init;
  s.x87_control = x87_control_after_init;
  return s;
}

fake_cpu_state g_cpu = make_reset_state();

}  // namespace

// CPUID returns the vendor text in the order EBX, EDX, ECX. For "ABCDEFGHIJKL", EBX gets "ABCD",
// EDX "EFGH" and ECX "IJKL".
void fake_cpu_state::set_vendor(u32 max_leaf, const char (&vendor)[13]) {
  cpuid_regs r{};
  r.eax = max_leaf;
  std::memcpy(&r.ebx, vendor + 0, 4);
  std::memcpy(&r.edx, vendor + 4, 4);
  std::memcpy(&r.ecx, vendor + 8, 4);
  set_cpuid_leaf(0, r);
}

// Putting the ID bit in the fixed mask makes write_eflags() drop changes to it, which is how a
// processor without CPUID looks to a probe.
void fake_cpu_state::set_id_flag_toggles(bool toggles) {
  if (toggles)
    eflags_fixed_mask &= ~x86_eflags_id;
  else
    eflags_fixed_mask |= x86_eflags_id;
}

unsigned fake_cpu_state::cpuid_executions(u32 leaf) const {
  unsigned n = 0;
  for (const auto &entry : cpuid_log)
    n += entry.first == leaf;
  return n;
}

fake_cpu_state &fake_cpu() { return g_cpu; }

void fake_cpu_reset() { g_cpu = make_reset_state(); }

}  // namespace orvex::test

namespace orvex {

using test::g_cpu;

// Counting and logging come first, so executions answered by the hook are recorded too.
void cpuid(u32 leaf, u32 subleaf, cpuid_regs *regs) {
  g_cpu.cpuid_count++;
  g_cpu.cpuid_log.emplace_back(leaf, subleaf);
  if (g_cpu.cpuid_hook && g_cpu.cpuid_hook(leaf, subleaf, regs))
    return;
  if (auto it = g_cpu.cpuid_by_subleaf.find({leaf, subleaf}); it != g_cpu.cpuid_by_subleaf.end()) {
    *regs = it->second;
    return;
  }
  if (auto it = g_cpu.cpuid_by_leaf.find(leaf); it != g_cpu.cpuid_by_leaf.end()) {
    *regs = it->second;
    return;
  }
  *regs = cpuid_regs{};
}

u64 read_cr0() { return g_cpu.cr0; }
void write_cr0(u64 value) {
  g_cpu.cr0 = value;
  g_cpu.cr0_writes++;
}
u64 read_cr3() { return g_cpu.cr3; }
void write_cr3(u64 value) {
  g_cpu.cr3 = value;
  g_cpu.cr3_writes++;
}
u64 read_cr4() { return g_cpu.cr4; }
void write_cr4(u64 value) {
  g_cpu.cr4 = value;
  g_cpu.cr4_writes++;
}

u64 read_eflags() { return g_cpu.eflags; }
void write_eflags(u64 value) {
  // Takes the changeable bits from value and the fixed ones from the current flags. With mask 0x2
  // and flags 0x2, writing 0x200000 gives 0x200002.
  g_cpu.eflags = (value & ~g_cpu.eflags_fixed_mask) | (g_cpu.eflags & g_cpu.eflags_fixed_mask);
  g_cpu.eflags_writes++;
}

x87_words x87_probe() {
  g_cpu.x87_probes++;
  const x87_words presets = {0xFFFF, 0xFFFF};
  // This is tested before presence, so a set EM or TS bit counts as a fault even when no x87 unit
  // is scripted.
  if (g_cpu.cr0 & (x86_cr0_em | x86_cr0_ts)) {
    g_cpu.x87_faults++;
    return presets;
  }
  if (!g_cpu.x87_present)
    return presets;
  return {g_cpu.x87_status, g_cpu.x87_control};
}

u64 rdmsr(u32 msr) {
  g_cpu.msr_reads.push_back(msr);
  // find() is used instead of indexing so that reading an unmapped MSR does not create an entry in
  // msrs.
  auto it = g_cpu.msrs.find(msr);
  return it == g_cpu.msrs.end() ? 0 : it->second;
}
void wrmsr(u32 msr, u64 value) {
  g_cpu.msr_writes.emplace_back(msr, value);
  g_cpu.msrs[msr] = value;
}

u64 rdtsc() {
  g_cpu.rdtsc_count++;
  if (!g_cpu.rdtsc_queue.empty()) {
    u64 value = g_cpu.rdtsc_queue.front();
    g_cpu.rdtsc_queue.pop_front();
    return value;
  }
  // Returns the counter before stepping it: tsc 100 with step 10 reads 100, then 110. Queued
  // values leave tsc untouched.
  u64 value = g_cpu.tsc;
  g_cpu.tsc += g_cpu.tsc_step;
  return value;
}

bool rdrand(u64 *value) {
  g_cpu.rdrand_count++;
  // Stays empty both when the queue is exhausted and when the queued entry is nullopt, so the two
  // cases fail alike.
  std::optional<u64> result;
  if (!g_cpu.rdrand_queue.empty()) {
    result = g_cpu.rdrand_queue.front();
    g_cpu.rdrand_queue.pop_front();
  }
  // A failed attempt clears the destination, as the instruction does.
  *value = result.value_or(0);
  return result.has_value();
}

void disable_interrupts() { g_cpu.interrupts_disabled++; }

void clear_direction() { g_cpu.direction_clears++; }

// Each turn of the loop is one HLT; on_halt may throw to leave it.
extern "C" void boot_halt_forever() {
  // With no on_halt set, or one that returns, this loop spins without end.
  for (;;) {
    g_cpu.halt_count++;
    if (g_cpu.on_halt)
      g_cpu.on_halt();
  }
}

}  // namespace orvex
