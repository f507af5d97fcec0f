/*
 * Decides whether the processor can run the kernel and reports what it lacks. cpu_fitness_report()
 * calls cpu_level_evaluate(), which collects the CPUID words into setup_cpu, compares them with
 * cpu_required_words and tries vendor-specific ways to bring out hidden features. The gaps stay in
 * cpu_missing_words, which the report then prints. Collection happens once per boot, guarded by
 * cpu_features_loaded, so the evaluation must be its first caller.
 */
#include "boot/setup/cpu_check.h"

#include "boot/setup/cmdline_query.h"
#include "boot/setup/console.h"
#include "boot/setup/machine.h"
#include "orvex/x86_cpuid.h"
#include "orvex/x86_insn.h"
#include "orvex/x86_regs.h"

namespace orvex {

cpu_feature_record setup_cpu;
u32 cpu_missing_words[cpu_word_count];

namespace {

// Word 0: CPUID 1 EDX; word 1: CPUID 0x80000001 EDX; word 4: CPUID 1 ECX;
// word 6: CPUID 0x80000001 ECX; word 16: CPUID 7 ECX.
constexpr u32 word_basic_edx = 0;
constexpr u32 word_ext_edx = 1;
constexpr u32 word_basic_ecx = 4;
constexpr u32 word_ext_ecx = 6;
constexpr u32 word_leaf7_ecx = 16;

constexpr u32 bit_fpu = cpuid_1_edx_fpu;
constexpr u32 bit_pae = cpuid_1_edx_pae;
constexpr u32 bit_cx8 = cpuid_1_edx_cx8;
constexpr u32 bit_sse = cpuid_1_edx_sse;
constexpr u32 bit_sse2 = cpuid_1_edx_sse2;
constexpr u32 bit_lm = cpuid_ext1_edx_long_mode;


constexpr u32 msr_amd_hwcr_features = 0xC001'0015;
constexpr u64 amd_sse_disable = 1u << 15;
constexpr u32 msr_centaur_fcr = 0x1107;
constexpr u64 centaur_cx8_enable = 0x82;
constexpr u32 msr_transmeta_cpuid_mask = 0x8086'0004;

constexpr int level_386 = 3;
constexpr int level_486 = 4;
constexpr int level_p6 = 6;
constexpr int level_family15 = 15;

// Vendor texts as CPUID 0 gives them: EBX, EDX, ECX.
constexpr u32 vendor_amd[3] = {0x6874'7541, 0x6974'6E65, 0x444D'4163};
constexpr u32 vendor_centaur[3] = {0x746E'6543, 0x4872'7561, 0x736C'7561};
constexpr u32 vendor_transmeta[3] = {0x756E'6547, 0x5465'6E69, 0x3638'784D};
constexpr u32 vendor_intel[3] = {cpuid_vendor_intel_ebx, cpuid_vendor_intel_edx, cpuid_vendor_intel_ecx};

bool vendor_is(const u32 (&vendor)[3]) {
  return setup_cpu.cpu_vendor_id[0] == vendor[0] && setup_cpu.cpu_vendor_id[1] == vendor[1] &&
         setup_cpu.cpu_vendor_id[2] == vendor[2];
}

// {word, bit, name}, sorted by word and bit, ended by {21, 31, ""}.
struct feature_name {
  u8 word;
  u8 bit;
  // Room for four characters and the NUL; a longer name does not compile.
  char name[5];
};
constexpr feature_name cpu_feature_names[] = {
    {0, 0, "fpu"},  {0, 3, "pse"},  {0, 5, "msr"},   {0, 6, "pae"},  {0, 8, "cx8"},  {0, 15, "cmov"},
    {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"},  {3, 20, "nopl"}, {21, 31, ""},
};

// Subleaf 0 is passed explicitly because leaf 7 selects its answer by ECX.
cpuid_regs cpuid_of(u32 leaf) {
  cpuid_regs r;
  cpuid(leaf, 0, &r);
  return r;
}

void reread_basic_edx() { setup_cpu.cap_words[word_basic_edx] = cpuid_of(1).edx; }

// Must run before CPUID is read: it supplies the FPU bit for processors without CPUID, and leaf 1
// later replaces the whole word.
void x87_test() {
  const u64 cr0 = read_cr0();
  const u64 trapping = x86_cr0_em | x86_cr0_ts;
  // With EM or TS set, x87 instructions trap instead of executing. The bits stay cleared
  // afterwards.
  if (cr0 & trapping)
    write_cr0(cr0 & ~trapping);
  const x87_words w = x87_probe();
  if (w.status == 0 && (w.control & x87_control_mask) == x87_control_after_init)
    setup_cpu.cap_words[word_basic_edx] |= bit_fpu;
}

// May return a constant or the caller's buffer, which needs five bytes for a text such as "i686".
// Family 15 is also shown as "i686".
const char *level_name(int level, char *buffer) {
  if (level == cpu_required_level)
    return "x86-64";
  if (level == level_family15)
    level = level_p6;
  text_format_to(buffer, "i%d86", level);
  return buffer;
}

}  // namespace

// Words past the second are zero and so require nothing.
const u32 cpu_required_words[cpu_word_count] = {cpuid_1_edx_long_mode_required, bit_lm};

// Flips the bit, reads it back and restores the flags. A bit that cannot be changed marks an older
// processor: AC is fixed on a 386, and ID is fixed where CPUID does not exist.
bool eflags_bit_sticks(u32 mask) {
  const u64 before = read_eflags();
  write_eflags(before ^ mask);
  const u64 after = read_eflags();
  write_eflags(before);
  return ((before ^ after) & mask) != 0;
}

void cpu_features_collect() {
  if (setup_cpu.cpu_features_loaded)
    return;
  setup_cpu.cpu_features_loaded = 1;
  x87_test();
  if (!eflags_bit_sticks(static_cast<u32>(x86_eflags_id)))
    return;
  const cpuid_regs leaf0 = cpuid_of(0);
  const u32 max_leaf = leaf0.eax;
  setup_cpu.cpu_vendor_id[0] = leaf0.ebx;
  setup_cpu.cpu_vendor_id[1] = leaf0.edx;
  setup_cpu.cpu_vendor_id[2] = leaf0.ecx;
  // The upper bound rejects implausible answers from processors that do not report a proper
  // maximum leaf.
  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    const cpuid_regs leaf1 = cpuid_of(1);
    setup_cpu.cap_words[word_basic_ecx] = leaf1.ecx;
    setup_cpu.cap_words[word_basic_edx] = leaf1.edx;
    setup_cpu.cpu_family = setup_cpu.cpu_level = (leaf1.eax >> 8) & 0xF;
    setup_cpu.cpu_model = (leaf1.eax >> 4) & 0xF;
    // For example, EAX 0x906E9 gives family 6 and base model 0xE; the extended model 9 makes it
    // 0x9E.
    if (setup_cpu.cpu_family >= level_p6)
      setup_cpu.cpu_model += ((leaf1.eax >> 16) & 0xF) << 4;
  }
  if (max_leaf >= 7 && max_leaf <= 0xFFFF)
    setup_cpu.cap_words[word_leaf7_ecx] = cpuid_of(7).ecx;
  const u32 max_ext = cpuid_of(0x8000'0000).eax;
  if (max_ext >= 0x8000'0001 && max_ext <= 0x8000'FFFF) {
    const cpuid_regs ext1 = cpuid_of(0x8000'0001);
    setup_cpu.cap_words[word_ext_ecx] = ext1.ecx;
    setup_cpu.cap_words[word_ext_edx] = ext1.edx;
  }
}

// Refreshes cpu_missing_words and returns one bit per word with a gap, so 1 means that word 0
// alone is incomplete. Call it again after changing cap_words.
u32 cpu_features_missing() {
  u32 gaps = 0;
  for (u32 i = 0; i < cpu_word_count; ++i) {
    cpu_missing_words[i] = cpu_required_words[i] & ~setup_cpu.cap_words[i];
    if (cpu_missing_words[i])
      gaps |= 1u << i;
  }
  return gaps;
}

// Returns 0 if the level and all the features suffice, else -1. Each output pointer may be null.
// *missing refers to the shared cpu_missing_words, or is null without gaps.
int cpu_level_evaluate(int *level, int *required_level, u32 **missing) {
  for (u32 &w : setup_cpu.cap_words)
    w = 0;
  // A provisional level from the AC flag; CPUID leaf 1 replaces it with the family, and long mode
  // raises it to 64.
  setup_cpu.cpu_level = eflags_bit_sticks(static_cast<u32>(x86_eflags_ac)) ? level_486 : level_386;
  cpu_features_collect();
  u32 gaps = cpu_features_missing();
  if (setup_cpu.cap_words[word_ext_edx] & bit_lm)
    setup_cpu.cpu_level = cpu_required_level;

  // The remedies below affect word 0 alone, so they are pointless when another word has gaps too.
  if (gaps == 1u << word_basic_edx) {
    const u32 m = cpu_missing_words[word_basic_edx];
    if (vendor_is(vendor_amd) && (m & ~(bit_sse | bit_sse2)) == 0) {
      // Clearing the disable bit makes CPUID report SSE again, so the word is reread rather than
      // patched.
      wrmsr(msr_amd_hwcr_features, rdmsr(msr_amd_hwcr_features) & ~amd_sse_disable);
      reread_basic_edx();
      gaps = cpu_features_missing();
    } else if ((m & ~bit_cx8) == 0 && vendor_is(vendor_centaur) && setup_cpu.cpu_model >= 6) {
      wrmsr(msr_centaur_fcr, rdmsr(msr_centaur_fcr) | centaur_cx8_enable);
      setup_cpu.cap_words[word_basic_edx] |= bit_cx8;
      gaps = cpu_features_missing();
    } else if (vendor_is(vendor_transmeta)) {
      const u64 kept = rdmsr(msr_transmeta_cpuid_mask);
      // The mask hides CPUID bits. It is opened just for the reread and then restored, so later
      // CPUID users see the old view.
      wrmsr(msr_transmeta_cpuid_mask, (kept & 0xFFFF'FFFF'0000'0000ull) | 0xFFFF'FFFFull);
      reread_basic_edx();
      wrmsr(msr_transmeta_cpuid_mask, kept);
      gaps = cpu_features_missing();
    } else if ((m & ~bit_pae) == 0 && vendor_is(vendor_intel) && setup_cpu.cpu_family == level_p6 &&
               (setup_cpu.cpu_model & ~4u) == 9) {
      // The family, not the level: a complete word 1 has made the level 64.
      if (setup_cmdline_flag("forcepae") > 0) {
        text_print("WARNING: Forcing PAE in CPU flags\n");
        setup_cpu.cap_words[word_basic_edx] |= bit_pae;
        gaps = cpu_features_missing();
      } else {
        text_print("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
      }
    }
  }

  if (level)
    *level = static_cast<int>(setup_cpu.cpu_level);
  if (required_level)
    *required_level = cpu_required_level;
  if (missing)
    *missing = gaps ? cpu_missing_words : nullptr;
  return (static_cast<int>(setup_cpu.cpu_level) < cpu_required_level || gaps) ? -1 : 0;
}

// Both the scan and the table go up by word and bit, so entry only moves forward. With bits 4 and
// 6 of word 0 missing, it stops at "msr" (bit 5) and prints "0:4", then reaches "pae". The end
// entry has the highest possible position, so the search cannot run past it.
void cpu_missing_print(const u32 *missing) {
  text_print("This kernel requires the following features not present on the CPU:\n");
  const feature_name *entry = cpu_feature_names;
  for (u32 i = 0; i < cpu_word_count; ++i) {
    for (u32 j = 0; j < 32; ++j) {
      if (!(missing[i] & (1u << j)))
        continue;
      while (entry->word < i || (entry->word == i && entry->bit < j))
        ++entry;
      if (entry->word == i && entry->bit == j && entry->name[0])
        text_print("%s ", entry->name);
      else
        text_print("%d:%d ", i, j);
    }
  }
  text_print("\n");
}

int cpu_fitness_report() {
  int level, required;
  u32 *missing;
  if (cpu_level_evaluate(&level, &required, &missing) == 0)
    return 0;
  char name[8];
  if (level < required) {
    // Two calls, because both level names may use the same buffer.
    text_print("This kernel requires an %s CPU, ", level_name(required, name));
    text_print("but only detected an %s CPU.\n", level_name(level, name));
    return -1;
  }
  if (missing == nullptr)
    return 0;
  cpu_missing_print(missing);
  return -1;
}

}  // namespace orvex
