/*
 * Checks the order in which the ACPI root pointer is looked for: the address a loader supplied,
 * then the EFI configuration tables, then the extended BIOS data area and the BIOS ROM area. Each
 * test maps just the physical memory it needs and fills in boot parameters, so the result shows
 * which source was used. Finding nothing gives 0, while EFI information that leads to no table
 * halts the boot. The last tests repeat the search on tables captured from real firmware.
 */
#include <gtest/gtest.h>

#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "boot/decompressor/firmware/efi_info_tables.h"
#include "orvex/boot_params.h"
#include "orvex/efi/system_table.h"
#include "tests/support/acpi_table_builder.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/real_fixtures.h"

namespace orvex {
namespace {

using test::acpi_table_builder;
using test::boot_console_capture;
using test::boot_halted;
using test::fake_phys_mem;

// A root pointer at the last step, 0xFFFF0, has 20 bytes and ends at 0x100004, so the mapping has
// to go beyond 1 MiB.
constexpr u64 low_memory_size = 0x10'1000;  // up to just past the BIOS area
constexpr u64 systab_phys = 0x20'0000;
constexpr u64 config_phys = 0x20'1000;

constexpr efi_guid_t acpi_20 = efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080'c73c'8881);
constexpr efi_guid_t acpi_10 = efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a16, 0x0090'273f'c14d);
// Neither of the ACPI GUIDs, so the search has to pass over it.
constexpr efi_guid_t other = efi_guid(0xf2fd1544, 0x9794, 0x4a2c, 0x992e, 0xe5bb'cf20'e394);

class AcpiFindRsdp : public ::testing::Test {
 protected:
  // The global must point at this test's record while the code runs. The destructor clears it so
  // that no later test sees a dangling pointer. acpi is built on mem, so mem has to stay declared
  // first.
  AcpiFindRsdp() : acpi(mem) { boot_params_ptr = &bp; }
  ~AcpiFindRsdp() override { boot_params_ptr = nullptr; }

  // The segment is a real-mode one, so the area starts at 16 times its value. A value of 0 stands
  // for no such area.
  void bios_memory(u16 ebda_segment) {
    mem.add(0, low_memory_size);
    *mem.at<u16>(bios_ebda_segment_ptr) = ebda_segment;
  }
  // Builds a 64-bit system table and its array in two pages of their own. An empty list still
  // leaves a valid array address with a count of 0.
  void firmware_tables(std::initializer_list<efi_config_table_64_t> entries) {
    mem.add(systab_phys, 0x1000);
    mem.add(config_phys, 0x1000);
    bp.efi_info.efi_loader_signature = efi_loader_signature_64;
    efi_info_set_systab(&bp.efi_info, systab_phys);
    auto *st = mem.at<efi_system_table_64_t>(systab_phys);
    st->nr_tables = static_cast<u32>(entries.size());
    st->tables = config_phys;
    auto *table = mem.at<efi_config_table_64_t>(config_phys);
    for (const efi_config_table_64_t &e : entries)
      *table++ = e;
  }

  fake_phys_mem mem;
  acpi_table_builder acpi;
  boot_params bp{};
};

TEST_F(AcpiFindRsdp, TheLoadersAddressIsReturnedWithoutReadingMemory) {
  bp.acpi_rsdp_addr = 0x7fe1'4000;
  bp.efi_info.efi_loader_signature = efi_loader_signature_64;  // would fault if followed
  EXPECT_EQ(acpi_find_rsdp(&bp), 0x7fe1'4000u);
}

TEST_F(AcpiFindRsdp, FirmwareTableWithOnlyTheAcpi10Guid) {
  firmware_tables({{other, 0x1000}, {acpi_10, 0x7fbf'e014}});
  EXPECT_EQ(acpi_find_rsdp(&bp), 0x7fbf'e014u);
}

TEST_F(AcpiFindRsdp, TheAcpi20GuidIsPreferred) {
  // The older GUID comes first in the array, so a search that stopped at the first ACPI entry
  // would return 0x1111'0000.
  firmware_tables({{acpi_10, 0x1111'0000}, {acpi_20, 0x2222'0000}});
  EXPECT_EQ(acpi_find_rsdp(&bp), 0x2222'0000u);
}

TEST_F(AcpiFindRsdp, FirmwareTableWithoutAcpiFallsBackToTheBiosAreas) {
  firmware_tables({{other, 0x1000}});
  bios_memory(0);
  acpi.rsdp(0xF5A40, 0, 0x1000, 0);
  EXPECT_EQ(acpi_find_rsdp(&bp), 0xF5A40u);
}

TEST_F(AcpiFindRsdp, FirmwareInformationWithoutItsTablesIsFatal) {
  boot_console_capture console;
  // The signature is set but the system table address is still 0, which is fatal rather than a
  // reason to try the BIOS areas.
  bp.efi_info.efi_loader_signature = efi_loader_signature_32;
  EXPECT_THROW(acpi_find_rsdp(&bp), boot_halted);
  EXPECT_EQ(console.text(), "\n\nEFI support advertised, but unable to locate system table.\n\n -- System halted");

  console.clear();
  firmware_tables({});
  // Now the system table is found but its array address is 0, which ends in a different message.
  mem.at<efi_system_table_64_t>(systab_phys)->tables = 0;
  EXPECT_THROW(acpi_find_rsdp(&bp), boot_halted);
  EXPECT_EQ(console.text(), "\n\nEFI config table not found.\n\n -- System halted");
}

TEST_F(AcpiFindRsdp, TheExtendedBiosDataAreaComesFirst) {
  // Segment 0x9FC0 gives 0x9FC00, so the pointer at 0x9FC20 lies inside the area. The one at
  // 0xE0000 is just as valid and must lose by order alone.
  bios_memory(0x9FC0);
  acpi.rsdp(0xE0000, 0, 0x1000, 0);
  acpi.rsdp(0x9FC20, 0, 0x1000, 0);
  EXPECT_EQ(acpi_find_rsdp(&bp), 0x9FC20u);
}

TEST_F(AcpiFindRsdp, ALowSegmentIsNoExtendedBiosDataArea) {
  // Segment 0x40 gives 0x400. A valid pointer is placed exactly there to show that the area is not
  // searched.
  bios_memory(0x40);
  acpi.rsdp(0x400, 0, 0x1000, 0);
  acpi.rsdp(0xE0010, 0, 0x1000, 0);
  EXPECT_EQ(acpi_find_rsdp(&bp), 0xE0010u);
}

TEST_F(AcpiFindRsdp, CandidatesFailingAChecksumAreSkipped) {
  bios_memory(0);
  acpi.rsdp(0xE0000, 2, 0x1000, 0x2000)->extended_checksum ^= 1;  // 20-byte sum still right
  acpi.rsdp(0xE0040, 0, 0x1000, 0)->checksum ^= 1;
  // The first candidate that passes. Revision 2 needs both sums to be right, revision 0 just the
  // one over the first 20 bytes.
  acpi.rsdp(0xE0080, 2, 0x1000, 0x2000);
  EXPECT_EQ(acpi_find_rsdp(&bp), 0xE0080u);
}

TEST_F(AcpiFindRsdp, OnlySixteenByteStepsAreLookedAt) {
  bios_memory(0);
  // Valid in itself but 8 bytes off a 16-byte boundary, so the search steps over it.
  acpi.rsdp(0xE0008, 0, 0x1000, 0);
  EXPECT_EQ(acpi_find_rsdp(&bp), 0u);
  acpi.rsdp(0xFFFF0, 0, 0x1000, 0);  // the area's last step
  EXPECT_EQ(acpi_find_rsdp(&bp), 0xFFFF0u);
}

// ------------------------------------------------- real firmware's tables

// Where a capture's root pointer stands: the blob that starts with its signature.
u64 captured_rsdp(const std::vector<test::memory_blob> &blobs) {
  // Only the start of each blob is compared, so a pointer in the middle of one is not found. A
  // capture without any fails the test here, and the 0 returned cannot pass unnoticed.
  for (const test::memory_blob &b : blobs)
    if (b.bytes.size() >= 8 && std::memcmp(b.bytes.data(), "RSD PTR ", 8) == 0)
      return b.addr;
  ADD_FAILURE() << "the capture holds no root pointer";
  return 0;
}

TEST_F(AcpiFindRsdp, SeaBiosRootPointerIsFoundInTheBiosArea) {
  const auto blobs = test::load_memory_blobs("acpi_pc_seabios.txt");
  // SeaBIOS keeps its extended data area just below 640 KiB; the pointer is not there.
  bios_memory(0x9FC0);
  test::place_blobs(mem, blobs);
  const u64 expected = captured_rsdp(blobs);
  EXPECT_GE(expected, bios_rom_scan_start);
  EXPECT_EQ(acpi_find_rsdp(&bp), expected);
  EXPECT_EQ(acpi_scan_rsdp(bios_rom_scan_start, expected), 0u) << "nothing valid before it";
}

TEST_F(AcpiFindRsdp, OvmfRootPointerIsFoundThroughItsConfigurationTable) {
  const auto tables = test::load_memory_blobs("efi_config_tables_q35_ovmf.txt");
  const auto acpi_blobs = test::load_memory_blobs("acpi_q35_ovmf.txt");
  ASSERT_EQ(tables.size(), 1u);
  // The number of tables is derived by division below, so the capture must consist of whole
  // entries.
  ASSERT_EQ(tables[0].bytes.size() % sizeof(efi_config_table_64_t), 0u);
  test::place_blobs(mem, tables);
  test::place_blobs(mem, acpi_blobs);
  // A system table of our own in front of the firmware's real array.
  mem.add(systab_phys, 0x1000);
  bp.efi_info.efi_loader_signature = efi_loader_signature_64;
  efi_info_set_systab(&bp.efi_info, systab_phys);
  auto *st = mem.at<efi_system_table_64_t>(systab_phys);
  st->nr_tables = static_cast<u32>(tables[0].bytes.size() / sizeof(efi_config_table_64_t));
  st->tables = tables[0].addr;
  // OVMF publishes both GUIDs for the same pointer; no BIOS area is modelled.
  EXPECT_EQ(acpi_find_rsdp(&bp), captured_rsdp(acpi_blobs));
}

TEST_F(AcpiFindRsdp, NothingFound) {
  // The data area is announced and mapped but holds no pointer. Without EFI information this is an
  // ordinary result of 0, not a halt.
  bios_memory(0x9FC0);
  EXPECT_EQ(acpi_find_rsdp(&bp), 0u);
}

}  // namespace
}  // namespace orvex
