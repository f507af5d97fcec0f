// The paging-depth switch of the UEFI road and the protection of code the
// stub placed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/common/paging_trampoline.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/paging_depth.h"
#include "drivers/firmware/efi/stub/protect.h"
#include "orvex/x86_cpuid.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_efi_protocols.h"
#include "tests/support/fake_paging_hw.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_cpu;
using test::fake_efi_dxe_services;
using test::fake_efi_memory_attribute;
using test::fake_efi_width;
using test::road_machine;

// Both leaves are needed: leaf 0 reports the highest leaf in its first register, and the LA57 bit
// of leaf 7 counts only if that leaf is within reach.
void give_la57() {
  fake_cpu().set_cpuid(cpuid_leaf_vendor, 0, {cpuid_leaf_extended_features, 0, 0, 0});
  fake_cpu().set_cpuid(cpuid_leaf_extended_features, 0, {0, 0, cpuid_7_ecx_la57, 0});
}

class EfiPagingDepth : public test::RoadTest {
 protected:
  // Prepares the trampoline area and leaves its address in efi_5level_trampoline, which
  // do_switch() relies on; 0 there means no switch can take place.
  efi_status_t setup() {
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_setup_5level_paging(); });
    return status;
  }
  // The switch returns no status, so tests judge it by the recorded trampoline calls. It acts on
  // cr4, cr3 and efi_opt_no5lvl as they stand at the moment of the call.
  void do_switch() { fw.run([&] { efi_switch_paging_depth(); }); }
};

TEST_P(EfiPagingDepth, NothingIsPreparedWithoutLa57OrOn32BitFirmware) {
  // Having nothing to prepare is a success in each of these cases; only the area's address tells
  // whether a switch is possible.
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(efi_5level_trampoline, 0u);
  give_la57();
  fake_cpu().set_cpuid(0, 0, {6, 0, 0, 0});  // leaf 7 out of reach
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(efi_5level_trampoline, 0u);
  give_la57();
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(efi_5level_trampoline != 0, is64());
  if (!is64()) {
    EXPECT_EQ(fw.calls("AllocatePages"), 0);
  }
  // Without a prepared area the switch does nothing, whatever is wanted.
  if (!is64()) {
    // Five levels in force and four wanted: on 64-bit firmware with a prepared area this would
    // switch.
    fake_cpu().cr4 = x86_cr4_la57;
    efi_opt_no5lvl = 1;
    do_switch();
    EXPECT_TRUE(road_machine().trampoline_calls.empty());
  }
}

// 32-bit firmware never switches the depth: these run on 64-bit firmware.
class EfiPagingDepth64 : public EfiPagingDepth {};

TEST_P(EfiPagingDepth64, AreaHoldsTheRelocatedTrampolineBelow4GiB) {
  give_la57();
  ASSERT_EQ(setup(), EFI_SUCCESS);
  const u64 area = efi_5level_trampoline;
  ASSERT_NE(area, 0u);
  // The area is two pages: code in the first, room for a top-level table in the second. Changing
  // the depth means leaving long mode, where only 32-bit addresses can be used, so both pages must
  // end at or below 4 GiB.
  EXPECT_LE(area + 0x2000, 1ull << 32);
  const u8 *page = reinterpret_cast<const u8 *>(area);
  u32 target;
  std::memcpy(&target, page + 0x60, 4);
  // The four bytes at 0x60 are the only ones patched: they hold offset 0x1D plus the area's
  // address, so an area at 0x10000 gives 0x1001D. The code before and after them must match the
  // template.
  EXPECT_EQ(target, 0x1D + static_cast<u32>(area));
  EXPECT_EQ(std::memcmp(page, paging_mode_trampoline, 0x60), 0);
  EXPECT_EQ(std::memcmp(page + 0x64, paging_mode_trampoline + 0x64, 2), 0);
  // The rest of the code page is filled with 0x90, the x86 no-op, not left with old contents.
  for (u64 i = 0x66; i < 0x1000; i++)
    ASSERT_EQ(page[i], 0x90) << i;
}

TEST_P(EfiPagingDepth64, UnprotectableTrampolineIsNotUsed) {
  give_la57();
  fake_efi_memory_attribute memattr(fw);
  efi_memattr_protocol = reinterpret_cast<void *>(memattr.interface);
  fw.fail_call("ClearMemoryAttributes", 1, EFI_DEVICE_ERROR);
  // Failing to make the area executable is not an error for the caller: the pages go back, the
  // address stays 0 and the boot goes on at the depth the firmware chose.
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(efi_5level_trampoline, 0u);
  EXPECT_EQ(fw.outstanding_pages(), 0u);
  // Four levels in force and five wanted, so only the missing area keeps the switch from
  // happening.
  fake_cpu().cr4 = 0;
  do_switch();
  EXPECT_TRUE(road_machine().trampoline_calls.empty());
}

TEST_P(EfiPagingDepth64, FourToFiveWrapsTheCurrentTable) {
  give_la57();
  ASSERT_EQ(setup(), EFI_SUCCESS);
  fake_cpu().cr4 = 0;
  fake_cpu().cr3 = 0x1234'5000 | 0x18;  // write-through and cache-disable bits
  do_switch();
  ASSERT_EQ(road_machine().trampoline_calls.size(), 1u);
  const auto &call = road_machine().trampoline_calls[0];
  EXPECT_EQ(call.first, efi_5level_trampoline);
  EXPECT_EQ(call.second, efi_5level_trampoline + 0x1000);
  const u64 *top = reinterpret_cast<const u64 *>(call.second);
  // The old level-4 table becomes entry 0 of a new level-5 table, which keeps the low addresses
  // mapped as before. The bits 0x18 of cr3 are not part of the address and must go: the entry is
  // 0x12345067.
  EXPECT_EQ(top[0], 0x1234'5000u | 0x67);
  for (int i = 1; i < 512; i++)
    ASSERT_EQ(top[i], 0u);
  EXPECT_EQ(test::fake_cpu().interrupts_disabled, 1u);
  EXPECT_EQ(test::fake_cpu().direction_clears, 1u);
  ASSERT_EQ(test::fake_paging_hw().gdt_loads.size(), 1u);
  EXPECT_EQ(test::fake_paging_hw().gdt_loads[0].address, reinterpret_cast<uintptr_t>(efi_5level_gdt));
  // A GDT limit is the size less one: three descriptors of eight bytes give 0x17.
  EXPECT_EQ(test::fake_paging_hw().gdt_loads[0].size, 0x17);
  EXPECT_EQ(efi_5level_gdt[1], 0x00CF'9B00'0000'FFFFu);
  EXPECT_EQ(efi_5level_gdt[2], 0x00AF'9B00'0000'FFFFu);
}

TEST_P(EfiPagingDepth64, FiveToFourTakesTheFirstLevel4Table) {
  give_la57();
  ASSERT_EQ(setup(), EFI_SUCCESS);
  efi_opt_no5lvl = 1;
  fake_cpu().cr4 = x86_cr4_la57;
  // A level-5 table whose entry 0 names a low level-4 table...
  auto *l5 = static_cast<u64 *>(fw.firmware_alloc(4096, 4096));
  auto *l4 = static_cast<u64 *>(fw.firmware_alloc(4096, 4096));
  // The entry carries flags at both ends, in the low bits and in bit 63; the trampoline must get
  // the bare table address, so both have to be masked off.
  l5[0] = reinterpret_cast<uintptr_t>(l4) | 0x63 | (1ull << 63);
  fake_cpu().cr3 = reinterpret_cast<uintptr_t>(l5);
  do_switch();
  ASSERT_EQ(road_machine().trampoline_calls.size(), 1u);
  EXPECT_EQ(road_machine().trampoline_calls[0].second, reinterpret_cast<uintptr_t>(l4));

  // ...or a high one, which is copied below 4 GiB first.
  auto *high = reinterpret_cast<u64 *>(fw.high_base());
  // Each entry is different, so the comparison below would notice a copy that is short or out of
  // place.
  for (int i = 0; i < 512; i++)
    high[i] = 0x1000u * i + 0x63;
  l5[0] = reinterpret_cast<uintptr_t>(high) | 0x63;
  // The state is set again so that the second switch starts from five levels, whatever the first
  // one left behind.
  fake_cpu().cr4 = x86_cr4_la57;
  fake_cpu().cr3 = reinterpret_cast<uintptr_t>(l5);
  do_switch();
  ASSERT_EQ(road_machine().trampoline_calls.size(), 2u);
  const u64 top = road_machine().trampoline_calls[1].second;
  // The copy lands in the area's second page, the same place that holds the new table when going
  // from four levels to five.
  EXPECT_EQ(top, efi_5level_trampoline + 0x1000);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(top), high, 4096), 0);
}

TEST_P(EfiPagingDepth64, DepthAlreadyRightMeansNoSwitch) {
  give_la57();
  ASSERT_EQ(setup(), EFI_SUCCESS);
  fake_cpu().cr4 = x86_cr4_la57;  // five in force and wanted
  do_switch();
  fake_cpu().cr4 = 0;
  efi_opt_no5lvl = 1;  // four in force and wanted
  do_switch();
  EXPECT_TRUE(road_machine().trampoline_calls.empty());
  // The decision comes before any change to the machine, so interrupts stay as they were when
  // there is nothing to do.
  EXPECT_EQ(test::fake_cpu().interrupts_disabled, 0u);
}

class EfiProtect : public test::RoadTest {
 protected:
  // Starts from EFI_UNSUPPORTED, so an EFI_SUCCESS can only come from the call itself.
  efi_status_t protect(u64 start, u64 size) {
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_protect_range_rx(start, size); });
    return status;
  }
};

TEST_P(EfiProtect, AttributeProtocolMakesTheRoundedRangeReadOnlyAndExecutable) {
  fake_efi_memory_attribute memattr(fw);
  efi_memattr_protocol = reinterpret_cast<void *>(memattr.interface);
  // The range 0x1234 to 0x1244 grows outwards to whole pages, 0x1000 to 0x2000. Read-only is set
  // before execute-never is cleared, so the code is at no moment both writable and executable.
  ASSERT_EQ(protect(0x1234, 0x10), EFI_SUCCESS);
  ASSERT_EQ(memattr.calls.size(), 2u);
  EXPECT_TRUE(memattr.calls[0].set);
  EXPECT_EQ(memattr.calls[0].base, 0x1000u);
  EXPECT_EQ(memattr.calls[0].length, 0x1000u);
  EXPECT_EQ(memattr.calls[0].attributes, EFI_MEMORY_RO);
  EXPECT_FALSE(memattr.calls[1].set);
  EXPECT_EQ(memattr.calls[1].attributes, EFI_MEMORY_XP);
}

TEST_P(EfiProtect, AttributeFailuresAreReturned) {
  fake_efi_memory_attribute memattr(fw);
  efi_memattr_protocol = reinterpret_cast<void *>(memattr.interface);
  fw.fail_call("ClearMemoryAttributes", 1, EFI_DEVICE_ERROR);
  // With the attribute protocol a failure reaches the caller as well as the console; the DXE
  // services only warn.
  EXPECT_EQ(protect(0x20'0000, 0x2000), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
  fw.clear_console();
  fw.fail_call("SetMemoryAttributes", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(protect(0x20'0000, 0x2000), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n");
}

TEST_P(EfiProtect, DxeServicesDropProtectionOnlyWhereItIs) {
  fake_efi_dxe_services dxe(fw);
  efi_dxe_services_table = reinterpret_cast<void *>(dxe.table);
  dxe.descriptors = {{0x10'0000, 0x10'0000, EFI_MEMORY_WB, 2},
                     {0x20'0000, 0x10'0000, EFI_MEMORY_WB | EFI_MEMORY_XP, 2},
                     {0x30'0000, 0x10'0000, EFI_MEMORY_RO, 3}};
  // The end, 0x280800, rounds up to 0x281000. The first descriptor has no protection to drop and
  // the third lies beyond the end, so only the second changes, from 0x200000 for 0x81000 bytes,
  // and it keeps its caching attribute.
  ASSERT_EQ(protect(0x18'0000, 0x10'0800), EFI_SUCCESS);
  ASSERT_EQ(dxe.calls.size(), 1u);
  EXPECT_EQ(dxe.calls[0].base, 0x20'0000u);
  EXPECT_EQ(dxe.calls[0].length, 0x8'1000u) << "clipped to the rounded end";
  EXPECT_EQ(dxe.calls[0].attributes, EFI_MEMORY_WB);
}

TEST_P(EfiProtect, DxeWalkEndsOnFailuresAndOnEmptyDescriptors) {
  fake_efi_dxe_services dxe(fw);
  efi_dxe_services_table = reinterpret_cast<void *>(dxe.table);
  // Nothing described at the start: nothing changes, still success.
  ASSERT_EQ(protect(0x50'0000, 0x1000), EFI_SUCCESS);
  EXPECT_TRUE(dxe.calls.empty());
  // A descriptor of no length would be met for ever.
  dxe.descriptors = {{0x50'0000, 0, EFI_MEMORY_XP, 2}};
  ASSERT_EQ(protect(0x50'0000, 0x1000), EFI_SUCCESS);
  // A failed change warns and ends the walk.
  dxe.descriptors = {{0x60'0000, 0x1000, EFI_MEMORY_XP, 2}, {0x60'1000, 0x1000, EFI_MEMORY_XP, 2}};
  fw.fail_call("SetMemorySpaceAttributes", 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(protect(0x60'0000, 0x2000), EFI_SUCCESS);
  // The second descriptor needs the same change, so a count of one shows that the walk stopped at
  // the failure.
  EXPECT_EQ(fw.calls("SetMemorySpaceAttributes"), 1);
  // The range printed is the piece that failed, with an exclusive end, not the whole 0x2000 bytes
  // requested.
  EXPECT_EQ(fw.console_text(),
            "EFI stub: WARNING: Unable to unprotect memory range [00600000,00601000]: 8000000000000007\n");
}

TEST_P(EfiProtect, WithNeitherInterfaceNothingHappens) {
  EXPECT_EQ(protect(0x1000, 0x1000), EFI_SUCCESS);
  // The empty log shows that no firmware service was called, so success here does not mean that
  // the protection changed.
  EXPECT_TRUE(fw.log().empty());
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiPagingDepth, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());
// The derived fixture is a suite of its own: it needs this line for its tests to run, and it does
// not repeat those of its base class.
INSTANTIATE_TEST_SUITE_P(Widths, EfiPagingDepth64, testing::Values(fake_efi_width::x64),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(Widths, EfiProtect, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
