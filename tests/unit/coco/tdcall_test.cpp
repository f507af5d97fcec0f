// The TDCALL routines themselves, run on the host: TDCALL raises SIGILL in
// user mode, and the handler plays the TDX module: it records the registers
// the routine loaded, writes sentinels into every output register and steps
// over the instruction.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "boot/coco/tdx.h"
#include "tests/unit/coco/tdcall_probe.h"

namespace orvex {
namespace {

constexpr u8 tdcall_bytes[] = {0x66, 0x0f, 0x01, 0xcc};
constexpr u64 module_status = 0x8000'0000'0000'0007;

// What the handler saw, and how many times it ran.
struct trap_record {
  int traps;
  bool at_tdcall;
  u64 rax, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
trap_record seen;

constexpr u64 sentinel(int reg) {
  return 0x5e00'0000'0000'0000ull | static_cast<u64>(reg) << 8 | 0x5e;
}

void on_sigill(int, siginfo_t *, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  greg_t *g = uc->uc_mcontext.gregs;
  seen.traps++;
  seen.at_tdcall = std::memcmp(reinterpret_cast<const void *>(g[REG_RIP]), tdcall_bytes, 4) == 0;
  seen.rax = g[REG_RAX];
  seen.rcx = g[REG_RCX];
  seen.rdx = g[REG_RDX];
  seen.r8 = g[REG_R8];
  seen.r9 = g[REG_R9];
  seen.r10 = g[REG_R10];
  seen.r11 = g[REG_R11];
  seen.r12 = g[REG_R12];
  seen.r13 = g[REG_R13];
  seen.r14 = g[REG_R14];
  seen.r15 = g[REG_R15];
  seen.rbx = g[REG_RBX];
  seen.rdi = g[REG_RDI];
  seen.rsi = g[REG_RSI];
  const int outputs[] = {REG_RCX, REG_RDX, REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12,
                         REG_R13, REG_R14, REG_R15, REG_RBX, REG_RDI, REG_RSI};
  for (int reg : outputs)
    g[reg] = static_cast<greg_t>(sentinel(reg));
  g[REG_RAX] = static_cast<greg_t>(module_status);
  if (seen.at_tdcall)
    g[REG_RIP] += sizeof tdcall_bytes;
  else
    signal(SIGILL, SIG_DFL);  // not ours: let it kill the test
}

class TdcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = {};
    struct sigaction sa {};
    sa.sa_sigaction = on_sigill;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGILL, &sa, &old_), 0);
  }
  void TearDown() override { sigaction(SIGILL, &old_, nullptr); }

  // Distinct inputs, one per field.
  static tdx_module_args inputs() {
    tdx_module_args a;
    u64 *f = reinterpret_cast<u64 *>(&a);
    for (unsigned i = 0; i < sizeof a / 8; i++)
      f[i] = 0x1100 + i;
    return a;
  }

  struct sigaction old_ {};
};

TEST_F(TdcallTest, ModuleCallLoadsSixRegistersAndStoresNothingBack) {
  tdx_module_args args = inputs();
  const tdx_module_args before = args;
  tdcall_probe_regs after{};
  EXPECT_EQ(tdcall_probe(6, &args, 0, &after), module_status);
  ASSERT_EQ(seen.traps, 1);
  EXPECT_TRUE(seen.at_tdcall);
  EXPECT_EQ(seen.rax, 6u);
  EXPECT_EQ(seen.rcx, before.rcx);
  EXPECT_EQ(seen.rdx, before.rdx);
  EXPECT_EQ(seen.r8, before.r8);
  EXPECT_EQ(seen.r9, before.r9);
  EXPECT_EQ(seen.r10, before.r10);
  EXPECT_EQ(seen.r11, before.r11);
  EXPECT_EQ(std::memcmp(&args, &before, sizeof args), 0);
  EXPECT_EQ(after.rax, module_status);
}

TEST_F(TdcallTest, AllRegsCallExchangesThirteenRegistersAndLeavesNoneBehind) {
  tdx_module_args args = inputs();
  const tdx_module_args before = args;
  tdcall_probe_regs after{};
  EXPECT_EQ(tdcall_probe(0, &args, 1, &after), module_status);
  ASSERT_EQ(seen.traps, 1);
  EXPECT_TRUE(seen.at_tdcall);
  EXPECT_EQ(seen.rax, 0u);

  // Every field went into its register.
  const u64 loaded[] = {seen.rcx, seen.rdx, seen.r8,  seen.r9,  seen.r10, seen.r11, seen.r12,
                        seen.r13, seen.r14, seen.r15, seen.rbx, seen.rdi, seen.rsi};
  const u64 *in = reinterpret_cast<const u64 *>(&before);
  for (unsigned i = 0; i < 13; i++)
    EXPECT_EQ(loaded[i], in[i]) << "field " << i;

  // Every register came back into its field, RSI included.
  const int regs[] = {REG_RCX, REG_RDX, REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12,
                      REG_R13, REG_R14, REG_R15, REG_RBX, REG_RDI, REG_RSI};
  const u64 *out = reinterpret_cast<const u64 *>(&args);
  for (unsigned i = 0; i < 13; i++)
    EXPECT_EQ(out[i], sentinel(regs[i])) << "field " << i;

  // Scratch registers cleared, callee-saved ones as the caller had them.
  EXPECT_EQ(after.regs.rcx, 0u);
  EXPECT_EQ(after.regs.rdx, 0u);
  EXPECT_EQ(after.regs.r8, 0u);
  EXPECT_EQ(after.regs.r9, 0u);
  EXPECT_EQ(after.regs.r10, 0u);
  EXPECT_EQ(after.regs.r11, 0u);
  EXPECT_EQ(after.regs.rdi, 0u);
  EXPECT_EQ(after.regs.rsi, 0u);
  EXPECT_EQ(after.regs.rbx, PROBE_PATTERN_RBX);
  EXPECT_EQ(after.regs.r12, PROBE_PATTERN_R12);
  EXPECT_EQ(after.regs.r13, PROBE_PATTERN_R13);
  EXPECT_EQ(after.regs.r14, PROBE_PATTERN_R14);
  EXPECT_EQ(after.regs.r15, PROBE_PATTERN_R15);
}

}  // namespace
}  // namespace orvex
