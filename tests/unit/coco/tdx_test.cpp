// TDX guest calls against the simulated TDX module: page acceptance with its
// size fallback, port requests and their register images, detection by the
// CPUID signature and the stop when a TDVMCALL itself fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/coco/tdx.h"
#include "boot/common/port_io.h"
#include "boot/decompressor/console/boot_console.h"
#include "orvex/tdx_guest.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_tdx_module.h"

namespace orvex {
namespace {

using test::fake_cpu;
using test::fake_tdx;

constexpr u64 k4 = 0x1000, m2 = 0x20'0000, g1 = 0x4000'0000;

class TdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fake_cpu_reset();
    test::fake_tdx_reset();
    tdx_guest_reset();
  }
  void TearDown() override {
    port_io_ops = {};
    test::fake_tdx_reset();
    test::fake_cpu_reset();
  }
};

// --- acceptance -------------------------------------------------------------------

struct accept_case {
  const char *name;
  u64 start, end;
  u64 refuse_level_mask;  // bit n: every try at level n is refused
  bool result;
  unsigned calls_1g, calls_2m, calls_4k;  // tries, refused ones included
  u64 accepted_end;                       // accepted pieces cover [start, accepted_end)
};

const accept_case accept_cases[] = {
    {"one_gigabyte", g1, 2 * g1, 0, true, 1, 0, 0, 2 * g1},
    {"gigabyte_refused", g1, 2 * g1, 1u << 2, true, 1, 512, 0, 2 * g1},
    {"both_large_refused", 0, 2 * m2, 0b110, true, 0, 2, 1024, 2 * m2},
    {"unaligned_start_small_pages", k4, m2 + k4, 0, true, 0, 0, 512, m2 + k4},
    {"edges_small_middle_large", m2 - k4, 2 * m2 + k4, 0, true, 0, 1, 2, 2 * m2 + k4},
    {"partial_last_page", 0, 2 * k4 + 0x800, 0, false, 0, 0, 2, 2 * k4},
    {"start_not_page_aligned", 0x800, 3 * k4, 0, false, 0, 0, 0, 0x800},
    {"small_page_refused", 0, 2 * k4, 1u << 0, false, 0, 0, 1, 0},
    {"empty", m2, m2, 0, true, 0, 0, 0, m2},
    {"reversed", 2 * m2, m2, 0, true, 0, 0, 0, 2 * m2},
};

class TdxAcceptTest : public TdxTest, public ::testing::WithParamInterface<accept_case> {};

TEST_P(TdxAcceptTest, LargestPageFirstWithFallback) {
  const accept_case &c = GetParam();
  fake_tdx().accept = [&](u64, u64 level) { return (c.refuse_level_mask >> level & 1) == 0; };

  EXPECT_EQ(tdx_accept_memory(c.start, c.end), c.result);
  EXPECT_EQ(fake_tdx().accept_calls(2), c.calls_1g);
  EXPECT_EQ(fake_tdx().accept_calls(1), c.calls_2m);
  EXPECT_EQ(fake_tdx().accept_calls(0), c.calls_4k);

  // The accepted pages run back to back from start, each aligned to its size.
  u64 at = c.start;
  for (const auto &r : fake_tdx().accepted) {
    EXPECT_EQ(r.start, at);
    EXPECT_EQ(r.start % (r.end - r.start), 0u);
    at = r.end;
  }
  EXPECT_EQ(at, c.accepted_end);
  for (const auto &call : fake_tdx().calls) {
    EXPECT_FALSE(call.all_regs);
    tdx_module_args rest = call.in;
    rest.rcx = 0;
    const tdx_module_args zero{};
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof rest), 0) << "only rcx is set";
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, TdxAcceptTest, ::testing::ValuesIn(accept_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TdxTest, RefusedLargePageFallsBackAtTheSameStart) {
  // Only the first 2 MiB try is refused: 512 small pages, then a large one.
  unsigned large_tries = 0;
  fake_tdx().accept = [&](u64, u64 level) { return level != 1 || ++large_tries > 1; };
  ASSERT_TRUE(tdx_accept_memory(0, 2 * m2));
  ASSERT_EQ(fake_tdx().accepted.size(), 513u);
  EXPECT_EQ(fake_tdx().accepted[511].end, m2);
  EXPECT_EQ(fake_tdx().accepted[512].start, m2);
  EXPECT_EQ(fake_tdx().accepted[512].end, 2 * m2);
}

// --- port requests ------------------------------------------------------------------

struct port_case {
  const char *name;
  void (*issue)();
  u64 size, direction, port, value;
};

const port_case port_cases[] = {
    {"out8", [] { tdx_port_out8(0xa5, 0x3f8); }, 1, tdvmcall_io_out, 0x3f8, 0xa5},
    {"out16", [] { tdx_port_out16(0xbeef, 0x3d4); }, 2, tdvmcall_io_out, 0x3d4, 0xbeef},
    {"in8", [] { (void)tdx_port_in8(0x3fd); }, 1, tdvmcall_io_in, 0x3fd, 0},
};

class TdxPortTest : public TdxTest, public ::testing::WithParamInterface<port_case> {};

TEST_P(TdxPortTest, RequestRegisterImage) {
  const port_case &c = GetParam();
  c.issue();
  ASSERT_EQ(fake_tdx().calls.size(), 1u);
  const test::fake_tdx_call &call = fake_tdx().calls[0];
  EXPECT_EQ(call.leaf, tdx_leaf_vp_vmcall);
  EXPECT_TRUE(call.all_regs);
  tdx_module_args want{};
  want.rcx = 0xffcc;
  want.r10 = 0;
  want.r11 = 30;
  want.r12 = c.size;
  want.r13 = c.direction;
  want.r14 = c.port;
  want.r15 = c.value;
  EXPECT_EQ(std::memcmp(&call.in, &want, sizeof want), 0);
}

INSTANTIATE_TEST_SUITE_P(Routines, TdxPortTest, ::testing::ValuesIn(port_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TdxTest, PortReadGivesTheLowByteOrAllOnesWhenRefused) {
  u64 status = 0;
  fake_tdx().vmcall = [&](tdx_module_args *a) {
    a->r10 = status;
    a->r11 = 0x1234;
  };
  EXPECT_EQ(tdx_port_in8(0x60), 0x34);
  status = 1;
  EXPECT_EQ(tdx_port_in8(0x60), 0xff);
  // A refused write is ignored: the caller goes on.
  tdx_port_out8(1, 0x80);
  EXPECT_EQ(fake_tdx().calls.size(), 3u);
}

// --- detection -----------------------------------------------------------------------

TEST_F(TdxTest, DetectionHooksPortIoOnlyOnTheSignature) {
  // The text laid out in EBX, ECX, EDX order reads "Inte    lTDX".
  cpuid_regs ebx_ecx_edx = test::tdx_cpuid_answer("IntelTDX    ");
  std::swap(ebx_ecx_edx.ecx, ebx_ecx_edx.edx);
  struct {
    cpuid_regs regs;
    bool hooked;
  } cases[] = {
      {test::tdx_cpuid_answer("IntelTDX    "), true},
      {test::tdx_cpuid_answer("IntelTDX   X"), false},
      {ebx_ecx_edx, false},
      {{}, false},
  };
  for (auto &c : cases) {
    test::fake_cpu_reset();
    fake_cpu().set_cpuid(cpuid_leaf_tdx_guest, 0, c.regs);
    port_io_install_defaults();
    tdx_detect_and_hook_port_io();
    EXPECT_EQ(port_io_ops.read_u8 == tdx_port_in8, c.hooked);
    EXPECT_EQ(port_io_ops.write_u8 == tdx_port_out8, c.hooked);
    EXPECT_EQ(port_io_ops.write_u16 == tdx_port_out16, c.hooked);
    if (!c.hooked) {
      EXPECT_EQ(port_io_ops.read_u8, port_read_u8);
      EXPECT_EQ(port_io_ops.write_u8, port_write_u8);
      EXPECT_EQ(port_io_ops.write_u16, port_write_u16);
    }
    EXPECT_EQ(fake_cpu().cpuid_log, (std::vector<std::pair<u32, u32>>{{0x21, 0}}))
        << "leaf 0x21 alone, without the highest-leaf check";
  }
}

// --- the console through the hypervisor, and a failing TDVMCALL ----------------------

// Forwards the guest's port requests to the test's port bus, as a hypervisor would.
void forward_ports_to(test::fake_port_bus &bus) {
  fake_tdx().vmcall = [&bus](tdx_module_args *a) {
    if (a->r13 == tdvmcall_io_in)
      a->r11 = bus.in8(static_cast<u16>(a->r14));
    else if (a->r12 == 1)
      bus.out8(static_cast<u16>(a->r14), static_cast<u8>(a->r15));
    else
      bus.out16(static_cast<u16>(a->r14), static_cast<u16>(a->r15));
  };
}

TEST_F(TdxTest, ConsoleOutputTravelsThroughTheHypervisor) {
  test::boot_console_capture console;
  fake_cpu().set_cpuid(cpuid_leaf_tdx_guest, 0, test::tdx_cpuid_answer("IntelTDX    "));
  tdx_detect_and_hook_port_io();
  forward_ports_to(console.bus);
  console_write("hello\n");
  EXPECT_EQ(console.text(), "hello\n");
  EXPECT_GT(fake_tdx().calls.size(), 6u);
}

TEST_F(TdxTest, FailedTdvmcallIsFatalWithItsMessage) {
  test::boot_console_capture console;  // direct ports: the message can be seen
  fake_tdx().tdcall_status = 5;
  tdx_module_args args{};
  EXPECT_THROW(__tdx_hypercall(&args), test::boot_halted);
  EXPECT_EQ(console.text(), "\n\nTDVMCALL failed. TDX module bug?\n\n -- System halted");
}

TEST_F(TdxTest, FailureReportedThroughFailingPortsStopsInsteadOfRecursing) {
  test::boot_console_capture console;
  fake_cpu().set_cpuid(cpuid_leaf_tdx_guest, 0, test::tdx_cpuid_answer("IntelTDX    "));
  tdx_detect_and_hook_port_io();
  fake_tdx().tdcall_status = 5;
  EXPECT_THROW(tdx_port_out8('x', 0x3f8), test::boot_halted);
  // The request that failed, then the report's first port access, then the stop.
  EXPECT_EQ(fake_tdx().calls.size(), 2u);
  EXPECT_EQ(fake_cpu().halt_count, 1u);
}

}  // namespace
}  // namespace orvex
