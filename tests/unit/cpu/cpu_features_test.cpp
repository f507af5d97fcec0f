// The decompressor's processor feature probe over scripted processors.
#include "boot/common/cpu_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "orvex/x86_regs.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/real_fixtures.h"

namespace orvex {
namespace {

using test::fake_cpu;

constexpr u32 leaf1_ecx = 0x7FFA'FBFF;  // RDRAND (bit 30) among others
constexpr u32 leaf1_edx = 0xBFEB'FBFF;  // TSC (bit 4), FPU (bit 0)
constexpr u32 leaf7_ecx = 0x0040'0004;
constexpr u32 leaf7_sub1_ecx = 0xDEAD'BEEF;  // a subleaf the probe must not read
constexpr u32 ext1_ecx = 0x0000'0121;
constexpr u32 ext1_edx = 0x2C10'0800;

class CpuFeaturesTest : public ::testing::Test {
 protected:
  // The probe keeps its results in globals, and a set cpu_features_loaded turns a further probe
  // into a no-op. Without this reset a test would read the record of the test before it.
  void SetUp() override {
    test::fake_cpu_reset();
    cpu_features_reset();
    // Cleared so that a vendor string left by an earlier test cannot satisfy a later comparison.
    std::memset(cpu_vendor_id, 0, sizeof cpu_vendor_id);
  }

  // Answers every leaf the probe may read; max_leaf and ext_max decide which
  // of them the probe should believe.
  static void script(u32 max_leaf, u32 leaf1_eax, u32 ext_max) {
    auto &cpu = fake_cpu();
    cpu.set_vendor(max_leaf, "GenuineIntel");
    cpu.set_cpuid_leaf(1, {leaf1_eax, 0x0010'0800, leaf1_ecx, leaf1_edx});
    cpu.set_cpuid(7, 0, {0, 0x029C'67AF, leaf7_ecx, 0xBC00'0400});
    // Subleaf 1 answers with a different ECX, so a probe that passed the wrong subleaf would put a
    // visibly wrong value in the leaf 7 word.
    cpu.set_cpuid(7, 1, {0, 0, leaf7_sub1_ecx, 0});
    cpu.set_cpuid_leaf(0x8000'0000, {ext_max, 0, 0, 0});
    cpu.set_cpuid_leaf(0x8000'0001, {0, 0, ext1_ecx, ext1_edx});
  }
};

// One scripted processor and what the probe should make of it. The three used flags drive both the
// expected capability words and the expected order of CPUID calls, so a row cannot pass by storing
// the right value after an extra read.
struct probe_case {
  const char *name;
  u32 max_leaf;
  u32 leaf1_eax;
  u32 ext_max;
  bool leaf1_used;
  bool leaf7_used;
  bool ext_used;
  u32 level;  // also the family
  u32 model;
};

// Family is bits 8 to 11 of the leaf 1 signature and model bits 4 to 7. For families 6 and 15
// here, bits 16 to 19 go on top of the model: 0x000A'0671 gives family 6, model 0xA7, while
// 0x000A'0542 is family 5 and stays at model 4. A basic maximum above 0xFFFF counts as garbage and
// rules out leaves 1 and 7. The extended maximum must lie from 0x8000'0001 to 0x8000'FFFF for leaf
// 0x8000'0001 to be read, and is judged apart from the basic one.
const probe_case probe_cases[] = {
    {"family6_extended_model", 0x16, 0x000A'0671, 0x8000'0008, true, true, true, 6, 0xA7},
    {"family5_ignores_extended_model", 0x16, 0x000A'0542, 0x8000'0008, true, true, true, 5, 0x4},
    {"family15_adds_extended_model_ignores_extended_family", 0x16, 0x00A2'0F12, 0x8000'0008, true,
     true, true, 15, 0x21},
    {"max_leaf_0", 0, 0x000A'0671, 0, false, false, false, 0, 0},
    {"max_leaf_below_7_skips_leaf7", 6, 0x0000'0633, 0x8000'0008, true, false, true, 6, 3},
    {"max_leaf_0xffff_still_sane", 0xFFFF, 0x0000'0633, 0x8000'0008, true, true, true, 6, 3},
    {"garbage_max_leaf_trusts_no_leaf", 0x1'0000, 0x000A'0671, 0x8000'0008, false, false, true, 0, 0},
    {"garbage_max_leaf_text", 0x756E'6547, 0x000A'0671, 0x8000'0008, false, false, true, 0, 0},
    {"ext_max_without_leaf1", 0x16, 0x0000'0633, 0x8000'0000, true, true, false, 6, 3},
    {"ext_max_0xffff_still_sane", 0x16, 0x0000'0633, 0x8000'FFFF, true, true, true, 6, 3},
    {"ext_max_garbage_above", 0x16, 0x0000'0633, 0x8001'0000, true, true, false, 6, 3},
    {"ext_max_garbage_below", 0x16, 0x0000'0633, 0x0000'0016, true, true, false, 6, 3},
};

class ProbeTable : public CpuFeaturesTest, public ::testing::WithParamInterface<probe_case> {};

TEST_P(ProbeTable, FillsExactlyTheBelievedWords) {
  const probe_case &c = GetParam();
  script(c.max_leaf, c.leaf1_eax, c.ext_max);
  // The test for CPUID tries to flip the ID flag, so the flags are saved here to check that the
  // probe puts them back.
  const u64 eflags_before = fake_cpu().eflags;

  cpu_features_probe();

  u32 expected[cpu_cap_word_count] = {};
  expected[cpu_word_leaf1_edx] = c.leaf1_used ? leaf1_edx : 1u;  // else the x87 bit alone
  expected[cpu_word_leaf1_ecx] = c.leaf1_used ? leaf1_ecx : 0;
  expected[cpu_word_leaf7_ecx] = c.leaf7_used ? leaf7_ecx : 0;
  expected[cpu_word_ext1_ecx] = c.ext_used ? ext1_ecx : 0;
  expected[cpu_word_ext1_edx] = c.ext_used ? ext1_edx : 0;
  // Goes over the whole record, so a word with no expected value above must be zero.
  for (u32 w = 0; w < cpu_cap_word_count; w++)
    EXPECT_EQ(cpu_feature_record.cap_words[w], expected[w]) << "word " << w;
  EXPECT_EQ(cpu_feature_record.cpu_level, c.level);
  EXPECT_EQ(cpu_feature_record.cpu_family, c.level);
  EXPECT_EQ(cpu_feature_record.cpu_model, c.model);
  EXPECT_TRUE(cpu_features_loaded);

  // The log has to match as a whole: a missing, repeated, reordered or extra query fails. Leaf
  // 0x8000'0000 is expected even when the basic maximum is 0 or garbage.
  std::vector<std::pair<u32, u32>> leaves = {{0, 0}};
  if (c.leaf1_used)
    leaves.push_back({1, 0});
  if (c.leaf7_used)
    leaves.push_back({7, 0});
  leaves.push_back({0x8000'0000, 0});
  if (c.ext_used)
    leaves.push_back({0x8000'0001, 0});
  EXPECT_EQ(fake_cpu().cpuid_log, leaves);

  // The length is given explicitly, so the comparison needs no terminator after the twelve bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cpu_vendor_id), 12), "GenuineIntel");
  EXPECT_EQ(fake_cpu().eflags, eflags_before);
}

// Row names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Processors, ProbeTable, ::testing::ValuesIn(probe_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct x87_case {
  const char *name;
  bool present;
  u16 status;
  u16 control;
  bool detected;
};

// A unit counts as present when the status word reads zero and the control word has bits 0 to 5
// set and bit 12 clear. 0x0F3F differs from 0x037F in bits 6, 10 and 11 and still passes; 0x137F
// fails on bit 12 and 0x0340 on the low six bits.
const x87_case x87_cases[] = {
    {"after_fninit", true, 0x0000, 0x037F, true},
    {"only_masked_bits_checked", true, 0x0000, 0x0F3F, true},
    {"no_unit", false, 0, 0, false},
    {"status_not_clear", true, 0x0001, 0x037F, false},
    {"control_bit12_set", true, 0x0000, 0x137F, false},
    {"exceptions_unmasked", true, 0x0000, 0x0340, false},
};

class X87Table : public CpuFeaturesTest, public ::testing::WithParamInterface<x87_case> {};

// Without CPUID the x87 test is all the record holds.
TEST_P(X87Table, WithoutCpuidOnlyTheX87BitRemains) {
  const x87_case &c = GetParam();
  auto &cpu = fake_cpu();
  // The CPUID answers are scripted although none should be read: if the probe asked anyway, the
  // words and the call count below would show it.
  script(0x16, 0x000A'0671, 0x8000'0008);
  cpu.set_id_flag_toggles(false);
  cpu.eflags = x86_eflags_fixed | x86_eflags_if;
  cpu.x87_present = c.present;
  cpu.x87_status = c.status;
  cpu.x87_control = c.control;

  cpu_features_probe();

  EXPECT_EQ(cpu.cpuid_count, 0u);
  EXPECT_EQ(cpu_feature_record.cap_words[0], c.detected ? 1u : 0u);
  for (u32 w = 1; w < cpu_cap_word_count; w++)
    EXPECT_EQ(cpu_feature_record.cap_words[w], 0u) << "word " << w;
  EXPECT_EQ(cpu_feature_record.cpu_level, 0u);
  EXPECT_EQ(cpu.eflags, x86_eflags_fixed | x86_eflags_if);
  EXPECT_TRUE(cpu_features_loaded);
}

INSTANTIATE_TEST_SUITE_P(Units, X87Table, ::testing::ValuesIn(x87_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// An ID flag that reads as set proves nothing; what counts is whether it can be changed. Bit 0 of
// word 0 still appears, because the x87 test does not depend on CPUID.
TEST_F(CpuFeaturesTest, IdFlagStuckSetMeansNoCpuidEither) {
  auto &cpu = fake_cpu();
  script(0x16, 0x000A'0671, 0x8000'0008);
  cpu.eflags = x86_eflags_fixed | x86_eflags_id;
  cpu.set_id_flag_toggles(false);

  cpu_features_probe();

  EXPECT_EQ(cpu.cpuid_count, 0u);
  EXPECT_EQ(cpu_feature_record.cap_words[0], 1u);
  EXPECT_EQ(cpu.eflags, x86_eflags_fixed | x86_eflags_id);
}

// With EM or TS set in CR0, x87 instructions fault, so the probe has to clear both before its
// test. The other CR0 bits must come through unchanged, and CR0 is written just once, or not at
// all when neither bit was set.
TEST_F(CpuFeaturesTest, ClearsEmAndTsBeforeTheX87TestAndLeavesThemClear) {
  const u64 others = x86_cr0_pe | x86_cr0_mp | x86_cr0_et | x86_cr0_ne | x86_cr0_pg;
  for (u64 set : {x86_cr0_em, x86_cr0_ts, x86_cr0_em | x86_cr0_ts, u64{0}}) {
    // Each round needs a fresh start, since a loaded record would make the next probe do nothing
    // and the write and fault counts would carry over.
    SetUp();
    auto &cpu = fake_cpu();
    // With CPUID out of the way, bit 0 of the record can come from the x87 test alone.
    cpu.set_id_flag_toggles(false);
    cpu.cr0 = others | set;

    cpu_features_probe();

    EXPECT_EQ(cpu.cr0, others) << "CR0 bits " << set;
    EXPECT_EQ(cpu.cr0_writes, set ? 1u : 0u) << "CR0 bits " << set;
    EXPECT_EQ(cpu.x87_faults, 0u) << "CR0 bits " << set;
    EXPECT_EQ(cpu_feature_record.cap_words[0], 1u) << "CR0 bits " << set;
  }
}

TEST_F(CpuFeaturesTest, FirstQueryProbesAndLaterQueriesDoNot) {
  script(0x16, 0x000A'0671, 0x8000'0008);
  auto &cpu = fake_cpu();

  EXPECT_TRUE(cpu_has_feature(cpu_feature_rdrand));
  const unsigned cpuid_after_first = cpu.cpuid_count;
  EXPECT_GT(cpuid_after_first, 0u);

  EXPECT_TRUE(cpu_has_feature(cpu_feature_rdrand));
  EXPECT_TRUE(cpu_has_feature(cpu_feature_tsc));
  // An explicit probe after the record is loaded must return early too, leaving both the CPUID and
  // x87 counts as they were.
  cpu_features_probe();
  EXPECT_EQ(cpu.cpuid_count, cpuid_after_first);
  EXPECT_EQ(cpu.x87_probes, 1u);
}

TEST_F(CpuFeaturesTest, AbsentFeatureIsFalse) {
  auto &cpu = fake_cpu();
  cpu.set_vendor(1, "AuthenticAMD");
  // Just the RDRAND and TSC bits are taken out, so the FPU bit in the same word as TSC must still
  // read as true.
  cpu.set_cpuid_leaf(1, {0x0000'0F48, 0, leaf1_ecx & ~(1u << 30), leaf1_edx & ~(1u << 4)});

  EXPECT_FALSE(cpu_has_feature(cpu_feature_rdrand));
  EXPECT_FALSE(cpu_has_feature(cpu_feature_tsc));
  EXPECT_TRUE(cpu_has_feature(cpu_feature_fpu));
}

// Each number selects word n / 32, bit n % 32; numbers past the record are
// false however the words are filled, and never read past them.
TEST_F(CpuFeaturesTest, NumberSelectsWordAndBitAndStopsAtTheRecordEnd) {
  // Marking the record as loaded keeps the first query from probing and overwriting the words
  // filled in by hand; the zero CPUID count at the end confirms it.
  cpu_features_loaded = true;
  // The multiplier gives each word its own pattern, so picking a wrong word or bit shows up.
  for (u32 w = 0; w < cpu_cap_word_count; w++)
    cpu_feature_record.cap_words[w] = 0x9E37'79B9u * (w + 1);
  for (u32 n = 0; n < cpu_cap_bit_count; n++)
    EXPECT_EQ(cpu_has_feature(n), ((cpu_feature_record.cap_words[n / 32] >> (n % 32)) & 1) != 0)
        << "bit " << n;

  // With every bit set, a false answer can come just from the bound check on the number.
  for (u32 w = 0; w < cpu_cap_word_count; w++)
    cpu_feature_record.cap_words[w] = ~0u;
  EXPECT_TRUE(cpu_has_feature(cpu_cap_bit_count - 1));
  EXPECT_FALSE(cpu_has_feature(cpu_cap_bit_count));
  EXPECT_FALSE(cpu_has_feature(cpu_cap_bit_count + 31));
  EXPECT_FALSE(cpu_has_feature(0xFFFF'FFFF));
  EXPECT_EQ(fake_cpu().cpuid_count, 0u);
}

TEST_F(CpuFeaturesTest, CpuidQueryPassesLeafAndSubleafAndReturnsAllFour) {
  auto &cpu = fake_cpu();
  // Subleaf 0 holds other values, so a query that dropped the subleaf would return 5, 6, 7 and 8.
  cpu.set_cpuid(0x21, 0, {5, 6, 7, 8});
  cpu.set_cpuid(0x21, 1, {0x1111'1111, 0x2222'2222, 0x3333'3333, 0x4444'4444});
  u32 eax = 0, ebx = 0, ecx = 0, edx = 0;

  cpuid_query(0x21, 1, &eax, &ebx, &ecx, &edx);

  EXPECT_EQ(eax, 0x1111'1111u);
  EXPECT_EQ(ebx, 0x2222'2222u);
  EXPECT_EQ(ecx, 0x3333'3333u);
  EXPECT_EQ(edx, 0x4444'4444u);
  EXPECT_EQ(cpu.cpuid_log, (std::vector<std::pair<u32, u32>>{{0x21, 1}}));
}

// QEMU's processor models as captured under TCG: what the probe makes of
// their real CPUID answers (the models' family 15, model 107 AMD identity;
// RDRAND only on max).
struct captured_case {
  const char *file;
  bool rdrand;
};

class CapturedProcessors : public CpuFeaturesTest, public ::testing::WithParamInterface<captured_case> {};

TEST_P(CapturedProcessors, ProbeReadsTheRealAnswers) {
  test::script_cpuid(fake_cpu(), test::load_cpuid(GetParam().file));
  cpu_features_probe();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cpu_vendor_id), 12), "AuthenticAMD");
  EXPECT_EQ(cpu_feature_record.cpu_level, 15u);
  EXPECT_EQ(cpu_feature_record.cpu_model, 0x6Bu);
  EXPECT_TRUE(cpu_has_feature(cpu_feature_fpu));
  EXPECT_TRUE(cpu_has_feature(cpu_feature_tsc));
  EXPECT_EQ(cpu_has_feature(cpu_feature_rdrand), GetParam().rdrand);
  // The feature number is built from a word and a bit: bit 29 of EDX from leaf 0x8000'0001.
  EXPECT_TRUE(cpu_has_feature(cpu_feature_number(cpu_word_ext1_edx, 29))) << "long mode";
}

// The names come from the rdrand flag because a file name contains a dot, which a test name may
// not. Two rows with the same flag would collide.
INSTANTIATE_TEST_SUITE_P(Qemu, CapturedProcessors,
                         ::testing::Values(captured_case{"cpuid_qemu64.txt", false}, captured_case{"cpuid_max.txt", true}),
                         [](const auto &info) { return std::string(info.param.rdrand ? "max" : "qemu64"); });

}  // namespace
}  // namespace orvex
