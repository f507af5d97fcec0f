// The processor check: levels, missing features with their exact texts, the
// vendor steps and "forcepae".
#include <gtest/gtest.h>

#include <string>

#include "boot/setup/cpu_check.h"
#include "orvex/x86_regs.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

// The full set of leaf 1 bits asked for. Tests clear bits from it to take single features away, so
// clearing bit 26, for example, gives a processor without sse2.
constexpr u32 needed_edx = 0x0700'8169;  // fpu pse msr pae cx8 cmov fxsr sse sse2
constexpr u32 lm = 1u << 29;
constexpr char requires_features[] = "This kernel requires the following features not present on the CPU:\r\n";

class cpu_check_test : public realmode_test {
 protected:
  // A processor answering CPUID leaf 1 with `family`/`model` and `edx`, and
  // leaf 0x80000001 with `ext_edx` (no extended leaves when has_ext is false).
  void processor(const char (&vendor)[13], u32 family, u32 model, u32 edx, u32 ext_edx, bool has_ext = true) {
    fake_cpu_state &cpu = fake_cpu();
    cpu.set_vendor(7, vendor);
    // CPUID splits the model over two fields: 0x3A becomes ext_model 3 and low_model 0xA, so
    // family 6 gives 0x306A0. The family goes into a four-bit field, so values above 15 would
    // spill into the bits above it.
    const u32 ext_model = model >> 4, low_model = model & 0xF;
    cpu.set_cpuid_leaf(1, {ext_model << 16 | family << 8 | low_model << 4, 0, 0, edx});
    // Leaf 0x80000000 reports the highest extended leaf. Zero there tells the check that leaf
    // 0x80000001 does not exist.
    cpu.set_cpuid_leaf(0x8000'0000, {has_ext ? 0x8000'0008u : 0u, 0, 0, 0});
    if (has_ext)
      cpu.set_cpuid_leaf(0x8000'0001, {0, 0, 0, ext_edx});
  }
  std::string report() {
    // Text from an earlier call is dropped, so a test can report twice and compare each text on
    // its own. The return value stays in result until the next call.
    machine.teletype.clear();
    result = cpu_fitness_report();
    return machine.teletype;
  }
  int result = 0;
};

TEST_F(cpu_check_test, a_fit_64_bit_processor) {
  processor("AuthenticAMD", 15, 6, needed_edx, lm);
  EXPECT_EQ(report(), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(setup_cpu.cpu_level, 64u);
  EXPECT_TRUE(fake_cpu().msr_writes.empty());
}

TEST_F(cpu_check_test, levels_below_64) {
  struct {
    u32 family;
    bool cpuid, ac;
    const char *found;
  } cases[] = {
      {6, true, true, "i686"},
      {15, true, true, "i686"},  // family 15 is named as a 686
      {0, false, false, "i386"},
      {0, false, true, "i486"},
  };
  for (const auto &c : cases) {
    // The AC and ID settings of one case must not leak into the next, so both the processor and
    // the setup's state start afresh.
    fake_cpu_reset();
    setup_state_reset();
    // The extended flags are zero, so long mode is absent in each case and only the name of the
    // detected level differs.
    processor("GenuineIntel", c.family, 1, needed_edx, 0);
    // Software knows CPUID exists when the ID flag can be toggled. Without it the family cannot be
    // read, and the AC flag alone separates an i486 from an i386, whose AC bit is stuck.
    fake_cpu().set_id_flag_toggles(c.cpuid);
    if (!c.ac)
      fake_cpu().eflags_fixed_mask |= x86_eflags_ac;
    EXPECT_EQ(report(), std::string("This kernel requires an x86-64 CPU, but only detected an ") + c.found +
                            " CPU.\r\n")
        << c.family;
    EXPECT_EQ(result, -1);
  }
}

TEST_F(cpu_check_test, missing_features_are_named_or_numbered) {
  // Long mode is present, so the level test passes and the report gets as far as single features.
  processor("GenuineIntel", 6, 0x3A, needed_edx & ~(1u << 26), lm);
  EXPECT_EQ(report(), std::string(requires_features) + "sse2 \r\n");
  EXPECT_EQ(result, -1);
  fake_cpu_reset();
  setup_state_reset();
  processor("GenuineIntel", 6, 0x3A, needed_edx & ~((1u << 0) | (1u << 15)), lm);
  // The CPUID bit and the coprocessor itself are both taken away, so neither source can report an
  // fpu.
  fake_cpu().x87_present = false;
  EXPECT_EQ(report(), std::string(requires_features) + "fpu cmov \r\n");
}

TEST_F(cpu_check_test, unnamed_missing_bits_are_shown_as_word_and_bit) {
  u32 missing[cpu_word_count] = {};
  // Bit 6 of word 0 has a name and prints as pae, while bit 4 has none and prints as 0:4. Word 21
  // below shows that the word number is printed in decimal as well.
  missing[0] = 1u << 4 | 1u << 6;
  missing[3] = 1u << 20;
  missing[21] = 1u << 31;
  cpu_missing_print(missing);
  EXPECT_EQ(machine.teletype, std::string(requires_features) + "0:4 pae nopl 21:31 \r\n");
}

TEST_F(cpu_check_test, amd_sse_switched_on_through_the_msr) {
  processor("AuthenticAMD", 15, 6, needed_edx & ~((1u << 25) | (1u << 26)), lm);
  // Bit 0 is set next to the disable bit to show that the step changes bit 15 alone: 0x8001 must
  // end as 1.
  fake_cpu().msrs[0xC001'0015] = 1u << 15 | 1;
  // Clearing the disable bit makes the next CPUID report SSE again.
  fake_cpu().cpuid_hook = [](u32 leaf, u32, cpuid_regs *r) {
    // Returning false leaves the answer to the leaf stored by processor(), which lacks sse and
    // sse2, for as long as the disable bit is set. The value 0xF60 below is the same family 15,
    // model 6.
    if (leaf != 1 || (fake_cpu().msrs[0xC001'0015] & (1u << 15)))
      return false;
    *r = {0xF60, 0, 0, needed_edx};
    return true;
  };
  EXPECT_EQ(report(), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake_cpu().msrs[0xC001'0015], 1u);
}

TEST_F(cpu_check_test, centaur_cx8_and_transmeta_masks) {
  processor("CentaurHauls", 6, 9, needed_edx & ~(1u << 8), lm);
  EXPECT_EQ(report(), "");
  // Only bits 1 and 7 are compared. No CPUID hook changes leaf 1 here, so the empty report shows
  // that cx8 counts as present once this register has been written.
  EXPECT_EQ(fake_cpu().msrs[0x1107] & 0x82, 0x82u);

  fake_cpu_reset();
  setup_state_reset();
  processor("GenuineTMx86", 6, 1, needed_edx & ~(1u << 15), lm);
  fake_cpu().msrs[0x8086'0004] = 0x1234'5678'0000'0001ull;
  report();
  ASSERT_EQ(fake_cpu().msr_writes.size(), 2u);
  // The first write opens the low half of the mask to all ones and keeps the high half. The second
  // write puts the original value back, so the order of the two matters.
  EXPECT_EQ(fake_cpu().msr_writes[0].second, 0x1234'5678'FFFF'FFFFull);
  EXPECT_EQ(fake_cpu().msr_writes[1].second, 0x1234'5678'0000'0001ull);
}

TEST_F(cpu_check_test, hidden_pae_and_forcepae) {
  struct {
    const char *line;  // nullptr: no command line
    // The last case puts the line at 1 MiB, where the setup does not read it, so "forcepae" has no
    // effect and the outcome equals that of "quiet".
    u32 cmdline_at;
    const char *text;
    int result;
  } cases[] = {
      {"forcepae", 0x2'0000, "WARNING: Forcing PAE in CPU flags\r\n", 0},
      {"quiet", 0x2'0000,
       "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n"
       "This kernel requires the following features not present on the CPU:\r\npae \r\n",
       -1},
      {"forcepae", 0x10'0000,
       "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n"
       "This kernel requires the following features not present on the CPU:\r\npae \r\n",
       -1},
  };
  for (u32 model : {9u, 13u}) {
    for (const auto &c : cases) {
      fake_cpu_reset();
      setup_state_reset();
      set_cmdline(c.line, c.cmdline_at);
      // Bit 6 is pae. Everything else is present, so the outcome depends on the command line
      // alone.
      processor("GenuineIntel", 6, model, needed_edx & ~(1u << 6), lm);
      EXPECT_EQ(report(), c.text) << c.line << " model " << model;
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST_F(cpu_check_test, no_vendor_step_while_long_mode_is_missing) {
  // Both sse2 and long mode are absent, yet only the level is reported: it is decided first, and
  // the AMD register stays untouched.
  processor("AuthenticAMD", 15, 6, needed_edx & ~(1u << 26), 0);
  EXPECT_EQ(report(), "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
  EXPECT_TRUE(fake_cpu().msr_writes.empty());
}

TEST_F(cpu_check_test, extended_leaves_out_of_range_are_not_read) {
  // A 486 answers the extended query with leaf-1 data.
  processor("GenuineIntel", 4, 1, 0x9, 0, /*has_ext=*/false);
  // The answer 0x413 lies below 0x80000001, so it cannot be a highest extended leaf and the flags
  // leaf must not be queried.
  fake_cpu().set_cpuid_leaf(0x8000'0000, {0x0000'0413, 0, 0, 0x9});
  report();
  EXPECT_EQ(fake_cpu().cpuid_executions(0x8000'0001), 0u);
  EXPECT_EQ(setup_cpu.cpu_level, 4u);
}

}  // namespace
}  // namespace orvex::test
