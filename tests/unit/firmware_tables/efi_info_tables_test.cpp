/*
 * Checks how the EFI configuration table is located and searched from the boot parameters. A test
 * fakes the firmware by storing a loader signature and a system table address in bp and filling in
 * that table in fake memory. It may also chain setup_data nodes, which can replace the table
 * address on 64-bit firmware. The signature also decides the entry layout used in the lookup by
 * GUID, so it has to be set before find is called.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "boot/decompressor/firmware/efi_info_tables.h"
#include "orvex/boot_params.h"
#include "orvex/efi/system_table.h"
#include "orvex/errno.h"
#include "tests/support/fake_phys_mem.h"

namespace orvex {
namespace {

using test::fake_phys_mem;

constexpr u64 systab_phys = 0x10'0000;
constexpr u64 config_phys = 0x10'1000;
constexpr u64 nodes_phys = 0x10'2000;

// guid_a and guid_b are the ones looked up, while guid_c fills entries that must not match.
constexpr efi_guid_t guid_a = efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080'c73c'8881);
constexpr efi_guid_t guid_b = efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a16, 0x0090'273f'c14d);
constexpr efi_guid_t guid_c = efi_guid(0x12345678, 0x9abc, 0xdef0, 0x1122, 0x3344'5566'7788);

class EfiInfoTables : public ::testing::Test {
 protected:
  EfiInfoTables() {
    mem.add(systab_phys, 0x1000);
    mem.add(config_phys, 0x1000);
    mem.add(nodes_phys, 0x1000);
  }
  // The signature and the structure written at systab_phys must agree, because the code under test
  // picks the layout by the signature.
  void firmware_64(u32 nr_tables, u64 tables) {
    bp.efi_info.efi_loader_signature = efi_loader_signature_64;
    efi_info_set_systab(&bp.efi_info, systab_phys);
    auto *st = mem.at<efi_system_table_64_t>(systab_phys);
    st->nr_tables = nr_tables;
    st->tables = tables;
  }
  void firmware_32(u32 nr_tables, u32 tables) {
    bp.efi_info.efi_loader_signature = efi_loader_signature_32;
    efi_info_set_systab(&bp.efi_info, systab_phys);
    auto *st = mem.at<efi_system_table_32_t>(systab_phys);
    st->nr_tables = nr_tables;
    st->tables = tables;
  }
  // Node i of a list laid out 0x100 apart, linked to `next` (0 ends it).
  u64 node(int i, u32 type, u64 next, u64 tables = 0) {
    // Returns the address of the node so that it can serve as `next` of the one before it. Lists
    // are therefore built from the tail forwards.
    const u64 phys = nodes_phys + static_cast<u64>(i) * 0x100;
    auto *n = mem.at<setup_data>(phys);
    n->next = next;
    n->type = type;
    n->len = sizeof(efi_setup_data);
    // The EFI payload follows directly after the setup_data header, and `len` counts the payload
    // alone.
    mem.at<efi_setup_data>(phys + sizeof(setup_data))->tables = tables;
    return phys;
  }
  // The lookup takes the GUID as two halves, and reads from bp whether entries are 64-bit or
  // 32-bit ones.
  u64 find(const efi_guid_t &guid, u64 table, u32 count) {
    const efi_guid_halves h = efi_guid_to_halves(guid);
    return efi_find_table_by_guid(&bp, table, count, h.low, h.high);
  }

  fake_phys_mem mem;
  boot_params bp{};
};

TEST_F(EfiInfoTables, NoFirmwareInformation) {
  // A nonzero start value shows that a failed call leaves the table output untouched.
  u64 table = 7;
  u32 count = 7;
  // The type is 0 for a 64-bit loader, 1 for a 32-bit one and 2 for anything else, which includes
  // zeroed boot parameters.
  EXPECT_EQ(efi_loader_type(&bp), 2);
  EXPECT_EQ(efi_system_table_address(&bp), 0u);
  EXPECT_EQ(efi_config_table_location(&bp, &table, &count), -err::inval);
  EXPECT_EQ(find(guid_a, config_phys, 1), 0u);
  EXPECT_EQ(table, 7u);
}

TEST_F(EfiInfoTables, LoaderSignatures) {
  bp.efi_info.efi_loader_signature = efi_loader_signature_64;
  EXPECT_EQ(efi_loader_type(&bp), 0);
  std::memcpy(&bp.efi_info.efi_loader_signature, "EL32", 4);
  EXPECT_EQ(efi_loader_type(&bp), 1);
  std::memcpy(&bp.efi_info.efi_loader_signature, "EL16", 4);
  EXPECT_EQ(efi_loader_type(&bp), 2);
}

TEST_F(EfiInfoTables, SystemTableAddressJoinsBothHalves) {
  bp.efi_info.efi_systab = 0x89ab'cdef;
  bp.efi_info.efi_systab_hi = 0x1;
  EXPECT_EQ(efi_system_table_address(&bp), 0x1'89ab'cdefu);
}

TEST_F(EfiInfoTables, LocationRejectsMissingOutputsAndTable) {
  firmware_64(2, config_phys);
  // Left without a value because every call here has to fail before its outputs matter. The last
  // call passes both outputs and fails on the zero system table address.
  u64 table;
  u32 count;
  EXPECT_EQ(efi_config_table_location(&bp, nullptr, &count), -err::inval);
  EXPECT_EQ(efi_config_table_location(&bp, &table, nullptr), -err::inval);
  efi_info_set_systab(&bp.efi_info, 0);
  EXPECT_EQ(efi_config_table_location(&bp, &table, &count), -err::inval);
}

TEST_F(EfiInfoTables, SixtyFourBitTableFromTheSystemTable) {
  firmware_64(3, config_phys);
  u64 table = 0;
  u32 count = 0;
  ASSERT_EQ(efi_config_table_location(&bp, &table, &count), 0);
  EXPECT_EQ(table, config_phys);
  EXPECT_EQ(count, 3u);
}

TEST_F(EfiInfoTables, FirstEfiNodeOverridesTheSystemTable) {
  firmware_64(3, config_phys);
  // A PCI node, then two EFI nodes: only the first EFI node counts.
  const u64 third = node(2, SETUP_EFI, 0, 0x6000);
  const u64 second = node(1, SETUP_EFI, third, 0x5000);
  bp.hdr.setup_data = node(0, SETUP_PCI, second);
  u64 table = 0;
  u32 count = 0;
  ASSERT_EQ(efi_config_table_location(&bp, &table, &count), 0);
  EXPECT_EQ(table, 0x5000u);
  EXPECT_EQ(count, 3u);  // the count always comes from the system table
}

TEST_F(EfiInfoTables, EfiNodeWithoutTablesFallsBackToTheSystemTable) {
  firmware_64(1, config_phys);
  // The first EFI node settles the matter even with a table address of 0: the 0x5000 of the second
  // node is not tried.
  const u64 second = node(1, SETUP_EFI, 0, 0x5000);
  bp.hdr.setup_data = node(0, SETUP_EFI, second, 0);
  u64 table = 0;
  u32 count = 0;
  ASSERT_EQ(efi_config_table_location(&bp, &table, &count), 0);
  EXPECT_EQ(table, config_phys);
}

TEST_F(EfiInfoTables, ALoopingListEndsTheSearch) {
  firmware_64(1, config_phys);
  const u64 first = nodes_phys;
  // Node 1 points to node 0 and node 0 back to node 1, so no zero link ever ends the list. Neither
  // is an EFI node, and once the walk gives up the address comes from the system table.
  node(1, SETUP_PCI, first);
  node(0, SETUP_PCI, nodes_phys + 0x100);
  bp.hdr.setup_data = first;
  u64 table = 0;
  u32 count = 0;
  ASSERT_EQ(efi_config_table_location(&bp, &table, &count), 0);
  EXPECT_EQ(table, config_phys);
}

TEST_F(EfiInfoTables, ThirtyTwoBitTableIgnoresTheNodes) {
  firmware_32(4, static_cast<u32>(config_phys));
  // The same kind of node would win on 64-bit firmware. Here its 0x5000 is ignored.
  bp.hdr.setup_data = node(0, SETUP_EFI, 0, 0x5000);
  u64 table = 0;
  u32 count = 0;
  ASSERT_EQ(efi_config_table_location(&bp, &table, &count), 0);
  EXPECT_EQ(table, config_phys);
  EXPECT_EQ(count, 4u);
}

TEST_F(EfiInfoTables, LookupBy24ByteEntries) {
  firmware_64(3, config_phys);
  // An entry is a 16-byte GUID and an 8-byte address. The first two addresses lie above 4 GiB, so
  // a result cut to 32 bits would show. guid_a sits at index 2, so a count of 2 must miss it.
  auto *entries = mem.at<efi_config_table_64_t>(config_phys);
  entries[0] = {guid_c, 0x1111'0000'0000};
  entries[1] = {guid_b, 0x2222'0000'0000};
  entries[2] = {guid_a, 0x3333};
  EXPECT_EQ(find(guid_b, config_phys, 3), 0x2222'0000'0000u);
  EXPECT_EQ(find(guid_a, config_phys, 3), 0x3333u);
  EXPECT_EQ(find(guid_a, config_phys, 2), 0u);
}

TEST_F(EfiInfoTables, LookupBy20ByteEntries) {
  firmware_32(2, static_cast<u32>(config_phys));
  auto *entries = mem.at<efi_config_table_32_t>(config_phys);
  entries[0] = {guid_c, 0x1000};
  // The top bit of this 32-bit address is set, so the comparison would also catch a sign-extended
  // result.
  entries[1] = {guid_a, 0xfeed'f00d};
  // The second entry starts at byte 20: a 24-byte step would miss it.
  EXPECT_EQ(reinterpret_cast<u8 *>(&entries[1]) - reinterpret_cast<u8 *>(entries), 20);
  EXPECT_EQ(find(guid_a, config_phys, 2), 0xfeed'f00du);
}

TEST_F(EfiInfoTables, CountZeroReadsNothing) {
  firmware_64(0, 0);
  // An unbacked table address faults if it is read.
  EXPECT_EQ(find(guid_a, 0xdead'0000, 0), 0u);
}

}  // namespace
}  // namespace orvex
