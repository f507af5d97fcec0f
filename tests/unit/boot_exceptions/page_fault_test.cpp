// The boot page-fault handler over a scripted CR2 and a boot map in fake
// physical memory, its report, and the NMI count and report.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "boot/decompressor/exceptions/boot_exceptions.h"
#include "boot/decompressor/exceptions/idt.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/page_walk.h"
#include "tests/unit/paging/paging_test_env.h"

namespace orvex::test {
namespace {

constexpr u64 pool_phys = 0x0100'0000;
// regs.ip is set 0x4321 above this address, which gives the offset from _head in each expected
// report.
constexpr u64 head = 0x0400'0000;

class page_fault_test : public paging_env {
 protected:
  page_fault_test() {
    console.bus.log.clear();
    fake_paging_hw().image_head = head;
    mem.add(pool_phys, 8 * page_size_4k);
    // Eight pages with none used yet; this must be in place before the root table is allocated
    // from the pool below.
    pgt_pool = {pool_phys, 8 * page_size_4k, 0};
    boot_mapping_info = {};
    boot_mapping_info.alloc_pgt_page = pgt_pool_alloc_page;
    boot_mapping_info.context = &pgt_pool;
    boot_mapping_info.page_flag = large_page_flags;
    boot_mapping_info.kernpg_flag = kernpg_default_flags;
    // The root takes the first of the eight pages, so pool_used is one page when a test starts.
    boot_pgt_root = static_cast<pteval_t *>(pgt_pool_alloc_page(&pgt_pool));
    // CR3 has to name this root, or the handler treats the boot map as not yet live and reports
    // the fault instead of curing it.
    fake_cpu().cr3 = virt_to_phys(boot_pgt_root);
    regs.ip = head + 0x4321;
  }

  void fault(u64 cr2, u64 error_code) {
    fake_paging_hw().cr2 = cr2;
    boot_page_fault_handler(&regs, error_code);
  }
  bool mapped(u64 va) const { return page_walk(virt_to_phys(boot_pgt_root), va, false).mapped; }
  // The message, the code and CR2 vary; the ip offset is the one set in the constructor. The
  // handler reports CR2 rounded down to 2 MiB, so callers pass the rounded address.
  static std::string report(const char *message, const char *code, const char *cr2) {
    return std::string(message) + "\nError Code: " + code + "\nCR2: 0x" + cr2 +
           "\nRIP relative to _head: 0x0000000000004321\n\n\nStopping.\n\n\n -- System halted";
  }

  boot_console_capture console;  // before the fixture sets up the fake CPU: it resets it
  pt_regs regs{};
};

// The four codes have bits 0, 2 and 3 clear: no protection violation, no user access and no
// reserved bit, so mapping the address can cure the fault.
TEST_F(page_fault_test, NotPresentFaultsMapThe2MiBAroundTheAddress) {
  // Read, write, instruction fetch, write by fetch: bits 1 and 4 do not matter.
  const u64 cases[][2] = {{0x1234'5678, 0x0}, {0x4000'0001, 0x2}, {0x7FFF'FFFF, 0x10}, {0x2'0000'0000, 0x12}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0]);
    fault(c[0], c[1]);
    // For 0x1234'5678 the page is 0x1220'0000: its first and last bytes must be mapped, and the
    // bytes just outside it must not.
    const u64 page = round_down(c[0], pmd_size);
    EXPECT_TRUE(mapped(page));
    EXPECT_TRUE(mapped(page + pmd_size - 1));
    EXPECT_FALSE(mapped(page + pmd_size));
    // For page 0, page - 1 would wrap round to the top of the address space.
    if (page != 0) {
      EXPECT_FALSE(mapped(page - 1));
    }
  }
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(fake_cpu().halt_count, 0u);
}

struct report_case {
  // Used as the generated test name, so it may hold only letters, digits and underscores.
  const char *name;
  u64 error_code;
  u64 cr2;
  const char *expected_code;
};

// Test names and failure messages show the case by its name.
std::ostream &operator<<(std::ostream &os, const report_case &c) { return os << c.name; }

class page_fault_reports : public page_fault_test, public ::testing::WithParamInterface<report_case> {};

// The four addresses all lie in the 2 MiB from 0x0120'0000, which is why one CR2 text fits every
// case. Each code has at least one of bits 0, 2 and 3 set, so the handler must halt without
// mapping anything.
TEST_P(page_fault_reports, UncurableErrorCodesReportAndHalt) {
  const report_case &c = GetParam();
  EXPECT_THROW(fault(c.cr2, c.error_code), boot_halted);
  EXPECT_EQ(console.text(), report("Unexpected page-fault:", c.expected_code, "0000000001200000"));
  EXPECT_FALSE(mapped(c.cr2));
}

INSTANTIATE_TEST_SUITE_P(
    error_codes, page_fault_reports,
    ::testing::Values(report_case{"protection_write", 0x3, 0x0123'4567, "0000000000000003"},
                      report_case{"user", 0x4, 0x0120'0000, "0000000000000004"},
                      report_case{"reserved_bit", 0x8, 0x013F'FFFF, "0000000000000008"},
                      report_case{"user_fetch_present", 0x15, 0x0130'0000, "0000000000000015"}),
    [](const auto &info) { return std::string(info.param.name); });

// Code 0x2 would be cured at another address. The fault hits the last byte of the GHCB page, so
// the whole 4 KiB page counts, and CR2 is still reported rounded to 0x0140'0000.
TEST_F(page_fault_test, AFaultOnTheGhcbPageIsReportedEvenWhenNotPresent) {
  fake_paging_hw().ghcb_page = 0x0150'3000;
  EXPECT_THROW(fault(0x0150'3FFF, 0x2), boot_halted);
  EXPECT_EQ(console.text(), report("Page-fault on GHCB page:", "0000000000000002", "0000000001400000"));
}

// Faults that mapping cannot cure would otherwise repeat for ever.
TEST_F(page_fault_test, TheSame2MiBFaultingAgainIsReported) {
  fault(0x0180'0010, 0);
  EXPECT_EQ(fake_cpu().halt_count, 0u);
  fault(0x0300'0000, 0);  // elsewhere: served
  fault(0x0180'0010, 0);  // mapped already, yet faulting: first time since the last fault elsewhere
  // Another address in the same 2 MiB as 0x0180'0010: repeats are recognised by the rounded
  // address, not by the exact one.
  EXPECT_THROW(fault(0x019F'FFFF, 0), boot_halted);
  EXPECT_EQ(console.text(), report("Unexpected page-fault:", "0000000000000000", "0000000001800000"));
}

TEST_F(page_fault_test, AFaultBeforeTheBootMapIsLiveIsReported) {
  fake_cpu().cr3 = 0x0009'0000;  // still on a loader's tables
  EXPECT_THROW(fault(0x0500'0000, 0), boot_halted);
  EXPECT_EQ(console.text(), report("Unexpected page-fault:", "0000000000000000", "0000000005000000"));
  EXPECT_FALSE(mapped(0x0500'0000)) << "nothing is written into tables that are not in use";
}

TEST_F(page_fault_test, AnAddressBeyondThePhysicalBitsIsReported) {
  for (u64 address : {1ull << 52, 0xFFFF'FFFF'FFFF'F000ull}) {
    SCOPED_TRACE(address);
    // Dropping the first report lets the second one also be looked for at position 0.
    console.clear();
    EXPECT_THROW(fault(address, 0), boot_halted);
    EXPECT_EQ(console.text().rfind("Unexpected page-fault:", 0), 0u);
  }
  // Only the root is in use, so the refusal came before any table was allocated.
  EXPECT_EQ(pgt_pool.pool_used, page_size_4k);
}

TEST_F(page_fault_test, AnExhaustedPoolStopsTheBoot) {
  // The pool now counts as full. The root is still empty, so mapping needs a further table and its
  // allocation fails.
  pgt_pool.pool_size = pgt_pool.pool_used;
  EXPECT_THROW(fault(0x0700'0000, 0), boot_halted);
  EXPECT_EQ(console.text(), "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

TEST_F(page_fault_test, NmisAreCountedAndReported) {
  boot_nmi_report();
  EXPECT_EQ(console.text(), "") << "nothing without NMIs";
  for (int i = 0; i < 3; ++i)
    boot_nmi_handler(&regs, 0);
  EXPECT_EQ(boot_nmi_count, 3u);
  boot_nmi_report();
  EXPECT_EQ(console.text(), "Spurious early NMIs ignored: 3\n");
  // The counter is 32 bits wide and wraps from its highest value to 0, which also leaves it clean
  // for later tests.
  boot_nmi_count = 0xFFFF'FFFF;
  boot_nmi_handler(&regs, 0);
  EXPECT_EQ(boot_nmi_count, 0u);
}

}  // namespace
}  // namespace orvex::test
