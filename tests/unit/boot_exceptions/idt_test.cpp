// The boot exception table: gate encoding, the two loading stages and the
// clean-up before the kernel proper.
#include "boot/decompressor/exceptions/idt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boot/coco/sev_hooks.h"
#include "tests/support/fake_paging_hw.h"

namespace orvex::test {
namespace {

// Joins the three pieces of the handler address: 0x1122'3344'5566'7788 is stored as low 0x7788,
// middle 0x5566 and high 0x1122'3344.
u64 gate_handler(const gate_struct &g) {
  return static_cast<u64>(g.offset_high) << 32 | static_cast<u64>(g.offset_middle) << 16 | g.offset_low;
}
u64 address_of(void (*f)()) { return reinterpret_cast<u64>(f); }

class idt_test : public ::testing::Test {
 protected:
  idt_test() { reset(); }
  ~idt_test() override { reset(); }
  // The table and its descriptor are globals that the loading stages change, so they are restored
  // both before and after each test.
  static void reset() {
    fake_paging_hw_reset();
    std::memset(boot_gate_table, 0, sizeof boot_gate_table);
    boot_gate_table_desc = {boot_gate_table_limit, 0};
  }
  // Compares the whole gate, so a present gate with a null handler does not count as empty.
  static bool gate_empty(unsigned v) {
    static const gate_struct zero{};
    return std::memcmp(&boot_gate_table[v], &zero, sizeof zero) == 0;
  }
};

TEST_F(idt_test, GateIsAPresentTrapGateOnThe64BitCodeSelector) {
  const gate_struct g = make_boot_gate(0x1122'3344'5566'7788);
  u8 bytes[16];
  std::memcpy(bytes, &g, sizeof bytes);
  // In memory order: offset bits 0 to 15, selector 0x10, no interrupt stack, 0x8F for a present
  // ring 0 trap gate, offset bits 16 to 31, offset bits 32 to 63, then four reserved zero bytes.
  const u8 expected[16] = {0x88, 0x77, 0x10, 0x00, 0x00, 0x8F, 0x66, 0x55,
                           0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

TEST_F(idt_test, Stage1ServesOnlyVc) {
  idt_load_stage1();
  EXPECT_EQ(gate_handler(boot_gate_table[x86_vector_vc]), address_of(vc_stage1_entry_stub));
  for (unsigned v = 0; v < boot_gate_count; ++v)
    if (v != x86_vector_vc) {
      EXPECT_TRUE(gate_empty(v)) << v;
    }
  ASSERT_EQ(fake_paging_hw().idt_loads.size(), 1u);
  // The limit is the offset of the last byte: 32 gates of 16 bytes are 0x200 bytes, so 0x1FF.
  EXPECT_EQ(fake_paging_hw().idt_loads[0].size, 0x1FF);
  EXPECT_EQ(fake_paging_hw().idt_loads[0].address, reinterpret_cast<u64>(boot_gate_table));
}

TEST_F(idt_test, Stage2WithoutSevEsReplacesTheVcGateByAnEmptyHandler) {
  idt_load_stage1();
  idt_load_stage2();
  EXPECT_EQ(gate_handler(boot_gate_table[x86_vector_pf]), address_of(pf_entry_stub));
  EXPECT_EQ(gate_handler(boot_gate_table[x86_vector_nmi]), address_of(nmi_entry_stub));
  const gate_struct &vc = boot_gate_table[x86_vector_vc];
  // The stage 1 handler must be gone, yet the gate stays present with its selector; that is why
  // the loop below leaves this vector out.
  EXPECT_EQ(gate_handler(vc), 0u);
  EXPECT_EQ(vc.bits.p, 1);
  EXPECT_EQ(vc.segment, 0x10);
  for (unsigned v = 0; v < boot_gate_count; ++v)
    if (v != x86_vector_vc && v != x86_vector_pf && v != x86_vector_nmi) {
      EXPECT_TRUE(gate_empty(v)) << v;
    }
  ASSERT_EQ(fake_paging_hw().idt_loads.size(), 2u);
  EXPECT_EQ(fake_paging_hw().idt_loads[1].address, reinterpret_cast<u64>(boot_gate_table));
}

TEST_F(idt_test, Stage2InSevEsGuestsServesVcWithTheGhcbHandler) {
  boot_sev_status = 0x3;  // SEV and SEV-ES
  idt_load_stage2();
  EXPECT_EQ(gate_handler(boot_gate_table[x86_vector_vc]), address_of(vc_stage2_entry_stub));
  // The second load runs over the gate the first one filled, so it must overwrite the GHCB handler
  // and not just skip the vector.
  boot_sev_status = 0x1;  // SEV without SEV-ES
  idt_load_stage2();
  EXPECT_EQ(gate_handler(boot_gate_table[x86_vector_vc]), 0u);
}

TEST_F(idt_test, CleanupShutsTheGhcbThenLoadsAnEmptyTable) {
  idt_load_stage2();
  exception_handling_cleanup();
  EXPECT_EQ(fake_paging_hw().ghcb_shutdowns, 1u);
  ASSERT_EQ(fake_paging_hw().idt_loads.size(), 2u);
  // With limit 0 no gate lies within the table any more.
  EXPECT_EQ(fake_paging_hw().idt_loads.back().size, 0);
  EXPECT_EQ(fake_paging_hw().idt_loads.back().address, 0u);
  EXPECT_EQ(boot_gate_table_desc.size, 0);
}

}  // namespace
}  // namespace orvex::test
