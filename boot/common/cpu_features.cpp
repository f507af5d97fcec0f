#include "boot/common/cpu_features.h"

#include "orvex/x86_cpuid.h"
#include "orvex/x86_insn.h"
#include "orvex/x86_paging.h"
#include "orvex/x86_regs.h"

namespace orvex {

// Collects the processor's feature bits into one record and answers questions from it.
// cpu_has_feature runs cpu_features_probe on demand, which tests the x87 unit, checks that CPUID
// exists and then reads the standard and extended leaves. Words that no step fills stay zero, so
// their features read as absent. cpu_physical_address_limit stands apart: it asks CPUID each time
// and leaves the record alone.
struct cpu_feature_record cpu_feature_record;
u32 cpu_vendor_id[3];
bool cpu_features_loaded;

void cpu_features_reset() {
  cpu_feature_record = {};
  for (u32 &word : cpu_vendor_id)
    word = 0;
  cpu_features_loaded = false;
}

namespace {

// A maximum leaf beyond these ranges is garbage from a processor that does
// not implement the range at all.
constexpr u32 cpuid_std_max_sane = 0xFFFF;
constexpr u32 cpuid_ext_max_sane = 0x8000'FFFF;

constexpr u16 x87_status_clear = 0;

constexpr u32 family_with_extended_model = 6;

u32 bits(u32 value, unsigned low, unsigned count) { return (value >> low) & ((1u << count) - 1); }

void probe_x87() {
  u64 cr0 = read_cr0();
  // With EM or TS set, x87 instructions fault instead of running, so both are cleared first and
  // are left clear afterwards.
  if (cr0 & (x86_cr0_em | x86_cr0_ts))
    write_cr0(cr0 & ~(x86_cr0_em | x86_cr0_ts));
  x87_words words = x87_probe();
  if (words.status == x87_status_clear && (words.control & x87_control_mask) == x87_control_after_init)
    cpu_feature_record.cap_words[cpu_word_leaf1_edx] |= 1u << (cpu_feature_fpu % 32);
}

// True when the flags bits in mask can be changed; the flags are restored.
bool eflags_bit_toggles(u64 mask) {
  u64 saved = read_eflags();
  write_eflags(saved ^ mask);
  u64 flipped = read_eflags();
  write_eflags(saved);
  return ((flipped ^ saved) & mask) != 0;
}

void probe_standard_leaves() {
  cpuid_regs r;
  cpuid(cpuid_leaf_vendor, 0, &r);
  u32 max_leaf = r.eax;
  cpu_vendor_id[0] = r.ebx;
  cpu_vendor_id[1] = r.edx;
  cpu_vendor_id[2] = r.ecx;
  // A garbage maximum vouches for no leaf at all, leaf 7 included.
  if (max_leaf < cpuid_leaf_features || max_leaf > cpuid_std_max_sane)
    return;

  cpuid(cpuid_leaf_features, 0, &r);
  // Replaces the whole word, including the FPU bit probe_x87 may have set; that bit lasts only
  // where leaf 1 is not read.
  cpu_feature_record.cap_words[cpu_word_leaf1_edx] = r.edx;
  cpu_feature_record.cap_words[cpu_word_leaf1_ecx] = r.ecx;
  u32 family = bits(r.eax, 8, 4);
  u32 model = bits(r.eax, 4, 4);
  // For example, an EAX of 0x906EA gives family 6 and model 14 + 9 * 16 = 158.
  if (family >= family_with_extended_model)
    model += bits(r.eax, 16, 4) * 16;
  cpu_feature_record.cpu_level = family;
  cpu_feature_record.cpu_family = family;
  cpu_feature_record.cpu_model = model;

  if (max_leaf >= cpuid_leaf_extended_features) {
    cpuid(cpuid_leaf_extended_features, 0, &r);
    cpu_feature_record.cap_words[cpu_word_leaf7_ecx] = r.ecx;
  }
}

void probe_extended_leaves() {
  cpuid_regs r;
  cpuid(cpuid_leaf_ext_max, 0, &r);
  if (r.eax < cpuid_leaf_ext_features || r.eax > cpuid_ext_max_sane)
    return;
  cpuid(cpuid_leaf_ext_features, 0, &r);
  cpu_feature_record.cap_words[cpu_word_ext1_ecx] = r.ecx;
  cpu_feature_record.cap_words[cpu_word_ext1_edx] = r.edx;
}

}  // namespace

void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) {
  cpuid_regs r;
  cpuid(leaf, subleaf, &r);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

u64 cpu_physical_address_limit() {
  u32 eax, ebx, ecx, edx;
  cpuid_query(cpuid_leaf_ext_max, 0, &eax, &ebx, &ecx, &edx);
  u32 bits = physical_address_bits;
  if (eax >= cpuid_leaf_address_widths) {
    cpuid_query(cpuid_leaf_address_widths, 0, &eax, &ebx, &ecx, &edx);
    const u32 reported = eax & cpuid_addr_eax_physical_bits_mask;
    // A reported width can only lower the limit: 46 bits give 0x3FFFFFFFFFFF, while 0 keeps the
    // default.
    if (reported != 0 && reported < physical_address_bits)
      bits = reported;
  }
  return (1ull << bits) - 1;
}

void cpu_features_probe() {
  if (cpu_features_loaded)
    return;
  // Set ahead of the early return below, so a processor without CPUID is not probed again on every
  // question.
  cpu_features_loaded = true;

  probe_x87();
  // The ID flag can be changed only where CPUID exists; without it, executing the instruction
  // would fault.
  if (!eflags_bit_toggles(x86_eflags_id))
    return;
  probe_standard_leaves();
  probe_extended_leaves();
}

bool cpu_has_feature(u32 n) {
  if (n >= cpu_cap_bit_count)
    return false;
  cpu_features_probe();
  // Feature 158, for instance, is bit 30 of word 4.
  return (cpu_feature_record.cap_words[n / 32] >> (n % 32)) & 1;
}

}  // namespace orvex
