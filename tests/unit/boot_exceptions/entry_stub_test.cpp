// The real entry stubs, entered with a processor-built frame in user mode:
// the handler sees the registers as a pt_regs frame with the error code, and
// what it writes into the frame is what execution resumes with.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/decompressor/exceptions/boot_exceptions.h"
#include "boot/decompressor/exceptions/idt.h"
#include "tests/support/fake_paging_hw.h"

// regs is both input and output: the registers are loaded from it before the stub is entered, and
// after the return it holds what the stub left in them. The last argument says whether an error
// code goes on the frame, as it does for the two VC stubs but not for the NMI stub.
extern "C" void stub_roundtrip(void (*stub)(), orvex::u64 *regs, orvex::u64 error_code, orvex::u64 push_error_code);
// Only the address of this label matters: it is the interrupted ip the handler must find in the
// frame.
extern "C" char stub_roundtrip_return[];

namespace orvex::test {
namespace {

constexpr unsigned saved_regs = PT_REGS_SAVED_REGS;

class entry_stub_test : public ::testing::Test {
 protected:
  entry_stub_test() {
    fake_paging_hw_reset();
    // Every slot gets its own value, so two swapped registers show: slot 0 holds
    // 0x1111'0000'0000'0000, slot 1 holds 0x2222'0000'0000'0001.
    for (unsigned i = 0; i < saved_regs; ++i)
      regs[i] = 0x1111'0000'0000'0000ull * (i + 1) + i;
    // The round trip overwrites regs, so the loaded values are kept here to compare with.
    std::memcpy(loaded, regs, sizeof regs);
  }
  ~entry_stub_test() override { fake_paging_hw_reset(); }

  u64 regs[saved_regs];
  u64 loaded[saved_regs];
};

TEST_F(entry_stub_test, HandlerSeesTheFrameAndItsChangesAreResumedWith) {
  pt_regs seen{};
  u64 seen_code = 0;
  fake_paging_hw().on_vc_stage1 = [&](pt_regs *frame, u64 code) {
    seen = *frame;
    seen_code = code;
    frame->ax = 0xA0A0;
    frame->r15 = 0x1515;
    frame->di = 0xD1D1;
  };
  stub_roundtrip(vc_stage1_entry_stub, regs, 0x7B, 1);

  EXPECT_EQ(seen_code, 0x7Bu);
  EXPECT_EQ(seen.orig_ax, 0x7Bu);
  u64 seen_regs[saved_regs];
  // This relies on the saved registers being the first saved_regs words of pt_regs, in the order
  // of regs.
  std::memcpy(seen_regs, &seen, sizeof seen_regs);
  for (unsigned i = 0; i < saved_regs; ++i)
    EXPECT_EQ(seen_regs[i], loaded[i]) << "pt_regs slot " << i;
  EXPECT_EQ(seen.ip, reinterpret_cast<u64>(stub_roundtrip_return));
  EXPECT_EQ(seen.cs & 3, 3u) << "the frame holds the interrupted CS";

  pt_regs back{};
  std::memcpy(&back, regs, sizeof regs);
  EXPECT_EQ(back.ax, 0xA0A0u);
  EXPECT_EQ(back.r15, 0x1515u);
  EXPECT_EQ(back.di, 0xD1D1u);
  EXPECT_EQ(back.bx, reinterpret_cast<pt_regs *>(loaded)->bx);
  EXPECT_EQ(back.r11, reinterpret_cast<pt_regs *>(loaded)->r11);
}

TEST_F(entry_stub_test, StageTwoVcStubCallsTheGhcbHandler) {
  u64 seen_code = 0;
  fake_paging_hw().on_vc_stage2 = [&](pt_regs *, u64 code) { seen_code = code; };
  stub_roundtrip(vc_stage2_entry_stub, regs, 0x72, 1);
  EXPECT_EQ(seen_code, 0x72u);
  EXPECT_EQ(0, std::memcmp(regs, loaded, sizeof regs));
}

TEST_F(entry_stub_test, NmiStubPushesItsOwnZeroAndCounts) {
  // The counter is a global, so it is zeroed before and after the test.
  boot_nmi_count = 0;
  for (int i = 0; i < 3; ++i)
    stub_roundtrip(nmi_entry_stub, regs, 0, 0);
  EXPECT_EQ(boot_nmi_count, 3u);
  EXPECT_EQ(0, std::memcmp(regs, loaded, sizeof regs)) << "every register comes back";
  boot_nmi_count = 0;
}

}  // namespace
}  // namespace orvex::test
