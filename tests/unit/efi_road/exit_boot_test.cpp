// Leaving boot services and the e820 table: the type table, merging, soft
// reservation, the extension node past 128 entries and the overflow, and the
// extension's sizing before boot services are left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/exit_boot.h"
#include "drivers/firmware/efi/stub/options.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_tdx_module.h"
#include "tests/support/real_fixtures.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

constexpr efi_status_t EFI_ABORTED_FOR_TEST = efi_error_bit | 21;

using test::fake_efi_end;
using test::fake_efi_width;

struct desc {
  u32 type;
  u64 addr;
  u64 pages;
  u64 attribute = 0;
};

// A map laid out as the firmware writes it, desc_size apart, and efi_info
// pointing at it.
struct crafted_map {
  explicit crafted_map(const std::vector<desc> &list, u32 desc_size = 48) : bytes(list.size() * desc_size + 8) {
    for (size_t i = 0; i < list.size(); i++) {
      efi_memory_desc_t d{list[i].type, 0, list[i].addr, 0, list[i].pages, list[i].attribute};
      std::memcpy(bytes.data() + i * desc_size, &d, sizeof d);
    }
    bp = std::make_unique<boot_params>();
    std::memset(bp.get(), 0, sizeof *bp);
    efi_info_set_memmap(&bp->efi_info, reinterpret_cast<uintptr_t>(bytes.data()));
    bp->efi_info.efi_memmap_size = static_cast<u32>(list.size() * desc_size);
    bp->efi_info.efi_memdesc_size = desc_size;
  }
  std::vector<u8> bytes;
  std::unique_ptr<boot_params> bp;
};

struct e820 {
  u64 addr;
  u64 size;
  u32 type;
  bool operator==(const e820 &) const = default;
};
std::ostream &operator<<(std::ostream &os, const e820 &e) {
  return os << std::hex << "{" << e.addr << " " << e.size << " " << e.type << "}";
}

std::vector<e820> table_of(const boot_params &bp) {
  std::vector<e820> out;
  for (u32 i = 0; i < bp.e820_entries; i++)
    out.push_back({bp.e820_table[i].addr, bp.e820_table[i].size, bp.e820_table[i].type});
  return out;
}

class EfiE820 : public test::RoadTest {
 protected:
  efi_status_t convert(crafted_map &m, setup_data *ext = nullptr, u64 ext_size = 0) {
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_convert_memmap_to_e820(m.bp.get(), ext, ext_size); });
    return status;
  }
};

// Every firmware memory type and the e820 type its memory is to the kernel proper.
struct type_pair {
  u32 efi;
  u32 e820;
};
constexpr type_pair firmware_types[] = {
    {EfiReservedMemoryType, E820_TYPE_RESERVED},      {EfiLoaderCode, E820_TYPE_RAM},
    {EfiLoaderData, E820_TYPE_RAM},                   {EfiBootServicesCode, E820_TYPE_RAM},
    {EfiBootServicesData, E820_TYPE_RAM},             {EfiRuntimeServicesCode, E820_TYPE_RESERVED},
    {EfiRuntimeServicesData, E820_TYPE_RESERVED},     {EfiConventionalMemory, E820_TYPE_RAM},
    {EfiUnusableMemory, E820_TYPE_UNUSABLE},          {EfiACPIReclaimMemory, E820_TYPE_ACPI},
    {EfiACPIMemoryNVS, E820_TYPE_NVS},                {EfiMemoryMappedIO, E820_TYPE_RESERVED},
    {EfiMemoryMappedIOPortSpace, E820_TYPE_RESERVED}, {EfiPalCode, E820_TYPE_RESERVED},
    {EfiPersistentMemory, E820_TYPE_PMEM},
};

TEST_P(EfiE820, EveryFirmwareTypeHasItsE820Type) {
  // Each descriptor one page, with a gap after it, so none merge; a type past
  // the known ones at the end.
  std::vector<desc> list;
  for (const type_pair &t : firmware_types)
    list.push_back({t.efi, 0x10'0000ull * (list.size() + 1), 1});
  list.push_back({EfiUnacceptedMemoryType + 1, 0x10'0000ull * (list.size() + 1), 1});
  crafted_map m(list);
  ASSERT_EQ(convert(m), EFI_SUCCESS);
  const auto t = table_of(*m.bp);
  ASSERT_EQ(t.size(), std::size(firmware_types)) << "a type past the known ones gives nothing";
  for (size_t i = 0; i < t.size(); i++)
    EXPECT_EQ(t[i], (e820{0x10'0000ull * (i + 1), 0x1000, firmware_types[i].e820})) << "EFI type " << firmware_types[i].efi;
}

// OVMF's real map, as it left boot services: the e820 table covers exactly
// the memory the kernel proper may use as RAM (boot services' and the
// loader's memory included), keeps every other range with its type, and
// merges only what touches.
TEST_P(EfiE820, OvmfMapConvertsToATableCoveringExactlyItsMemory) {
  const test::firmware_memory_map ovmf = test::load_memory_map("memmap_q35_ovmf.txt");
  std::vector<desc> list;
  for (const efi_memory_desc_t &d : ovmf.descs)
    list.push_back({d.type, d.phys_addr, d.num_pages, d.attribute});
  crafted_map m(list, ovmf.desc_size);
  ASSERT_EQ(convert(m), EFI_SUCCESS);
  const auto table = table_of(*m.bp);
  ASSERT_GT(table.size(), 0u);
  ASSERT_LE(table.size(), 128u) << "OVMF's map fits the table";

  // Page by page: what each e820 type covers, against what the map says.
  std::map<u32, std::set<u64>> from_table, from_map;
  for (const e820 &e : table) {
    EXPECT_EQ(e.addr % EFI_PAGE_SIZE, 0u);
    EXPECT_EQ(e.size % EFI_PAGE_SIZE, 0u);
    for (u64 p = e.addr; p < e.addr + e.size; p += EFI_PAGE_SIZE)
      EXPECT_TRUE(from_table[e.type].insert(p).second) << "page 0x" << std::hex << p << " twice";
  }
  for (const efi_memory_desc_t &d : ovmf.descs) {
    const auto known = std::find_if(std::begin(firmware_types), std::end(firmware_types),
                                    [&](const type_pair &t) { return t.efi == d.type; });
    ASSERT_NE(known, std::end(firmware_types)) << "OVMF type " << d.type;
    ASSERT_EQ(d.attribute & EFI_MEMORY_SP, 0u);
    for (u64 p = 0; p < d.num_pages; ++p)
      from_map[known->e820].insert(d.phys_addr + p * EFI_PAGE_SIZE);
  }
  EXPECT_EQ(from_table, from_map);
  // Entries of one type never touch: they would have been merged.
  for (size_t i = 1; i < table.size(); ++i)
    EXPECT_FALSE(table[i].type == table[i - 1].type && table[i - 1].addr + table[i - 1].size == table[i].addr)
        << "entries " << i - 1 << " and " << i;
}

// The final map may hold unaccepted memory when no table was built from the
// probe map: a TDX guest accepts it at once and hands it over as RAM.
TEST_P(EfiE820, UnacceptedMemoryWithoutATableIsAcceptedAtOnce) {
  test::fake_cpu().set_cpuid(0x21, 0, test::tdx_cpuid_answer());
  crafted_map m({{EfiConventionalMemory, 0, 16}, {EfiUnacceptedMemoryType, 0x10'0000, 512}});
  ASSERT_EQ(convert(m), EFI_SUCCESS);
  EXPECT_EQ(table_of(*m.bp), (std::vector<e820>{{0, 0x1'0000, 1}, {0x10'0000, 0x20'0000, 1}}));
  ASSERT_EQ(test::fake_tdx().accepted.size(), 512u);  // no 2 MiB page fits the range
  EXPECT_EQ(test::fake_tdx().accepted.front().start, 0x10'0000u);
  EXPECT_EQ(test::fake_tdx().accepted.back().end, 0x30'0000u);
}

// Where no platform can accept it, the boot stops rather than hand the kernel
// proper memory it cannot touch.
TEST_P(EfiE820, UnacceptedMemoryOnAnUnknownPlatformStops) {
  test::fake_cpu().on_halt = [] { test::fake_efi::current().leave(test::road_halted); };
  crafted_map m({{EfiConventionalMemory, 0, 16}, {EfiUnacceptedMemoryType, 0x10'0000, 512}});
  const auto out = fw.run([&] { (void)efi_convert_memmap_to_e820(m.bp.get(), nullptr, 0); });
  EXPECT_EQ(out.end, fake_efi_end::left);
  EXPECT_EQ(out.value, test::road_halted);
  EXPECT_TRUE(test::fake_tdx().calls.empty());
}

TEST_P(EfiE820, AdjacentRamMergesAcrossTypesAndSkippedDescriptors) {
  crafted_map m({{EfiBootServicesCode, 0x0, 16},
                 {EfiConventionalMemory, 0x10000, 16},
                 {20, 0x90'0000, 1},  // unknown: no entry, no break
                 {EfiLoaderData, 0x20000, 16},
                 {EfiConventionalMemory, 0x40000, 16},  // a gap before it
                 {EfiACPIReclaimMemory, 0x50000, 1}});
  ASSERT_EQ(convert(m), EFI_SUCCESS);
  EXPECT_EQ(table_of(*m.bp), (std::vector<e820>{{0x0, 0x30000, 1}, {0x40000, 0x10000, 1}, {0x50000, 0x1000, 3}}));
}

TEST_P(EfiE820, SpecificPurposeMemoryIsSoftReservedUnlessSwitchedOff) {
  const std::vector<desc> list = {{EfiConventionalMemory, 0x100000, 16, EFI_MEMORY_SP},
                                  {EfiConventionalMemory, 0x110000, 16}};
  crafted_map m(list);
  ASSERT_EQ(convert(m), EFI_SUCCESS);
  EXPECT_EQ(table_of(*m.bp), (std::vector<e820>{{0x100000, 0x10000, 0xEFFF'FFFF}, {0x110000, 0x10000, 1}}));

  efi_opt_nosoftreserve = 1;
  crafted_map n(list);
  ASSERT_EQ(convert(n), EFI_SUCCESS);
  EXPECT_EQ(table_of(*n.bp), (std::vector<e820>{{0x100000, 0x20000, 1}}));
}

// n entries that never merge (RAM and reserved alternating, each followed by
// a gap).
std::vector<desc> unmergeable(u32 n) {
  std::vector<desc> list;
  for (u32 i = 0; i < n; i++)
    list.push_back({i % 2 ? EfiReservedMemoryType : EfiConventionalMemory, 0x2000ull * i, 1});
  return list;
}

TEST_P(EfiE820, EntriesPast128GoIntoTheExtensionAtTheEndOfTheList) {
  crafted_map m(unmergeable(130));
  static setup_data earlier{};
  earlier = {};
  earlier.type = SETUP_PCI;
  m.bp->hdr.setup_data = reinterpret_cast<uintptr_t>(&earlier);
  const u64 size = efi_e820_extension_size(130);
  EXPECT_EQ(size, sizeof(setup_data) + (130 - 120) * sizeof(boot_e820_entry));
  std::vector<u8> ext(size, 0xAA);
  auto *node = reinterpret_cast<setup_data *>(ext.data());
  ASSERT_EQ(convert(m, node, size), EFI_SUCCESS);
  EXPECT_EQ(m.bp->e820_entries, 128);
  EXPECT_EQ(earlier.next, reinterpret_cast<uintptr_t>(node));
  EXPECT_EQ(node->next, 0u);
  EXPECT_EQ(node->type, SETUP_E820_EXT);
  EXPECT_EQ(node->len, 40u);
  boot_e820_entry tail[2];
  std::memcpy(tail, node->data, sizeof tail);
  EXPECT_EQ(tail[0].addr, 0x2000u * 128);
  EXPECT_EQ(tail[1].addr, 0x2000u * 129);
  EXPECT_EQ(tail[1].type, 2u);
  EXPECT_EQ(m.bp->e820_table[127].addr, 0x2000u * 127);
}

TEST_P(EfiE820, NoRoomForThe129thEntryFails) {
  crafted_map m(unmergeable(129));
  EXPECT_EQ(convert(m), EFI_BUFFER_TOO_SMALL) << "no extension at all";
  crafted_map n(unmergeable(140));
  // Room for 11 entries where 12 are due.
  std::vector<u8> ext(16 + 11 * 20);
  EXPECT_EQ(convert(n, reinterpret_cast<setup_data *>(ext.data()), ext.size()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(n.bp->hdr.setup_data, 0u);
}

TEST_P(EfiE820, DescriptorSizeBelowTheDescriptorIsNeverWalked) {
  crafted_map m(unmergeable(4), 48);
  m.bp->efi_info.efi_memdesc_size = 8;
  ASSERT_EQ(convert(m), EFI_SUCCESS);
  EXPECT_EQ(m.bp->e820_entries, 0);
  m.bp->efi_info.efi_memdesc_size = 0;
  ASSERT_EQ(convert(m), EFI_SUCCESS);
  EXPECT_EQ(m.bp->e820_entries, 0);
}

TEST_P(EfiE820, ExtensionIsSizedFromTheProbeMap) {
  EXPECT_EQ(efi_e820_extension_size(120), 0u);
  EXPECT_EQ(efi_e820_extension_size(121), 36u);
}

TEST_P(EfiE820, FillEfiInfoNamesTheWidthAndTheMap) {
  static efi_memmap_buffer *map;
  static boot_params record;
  std::memset(&record, 0, sizeof record);
  efi_exit_boot_priv priv{&record, &record.efi_info};
  efi_status_t status = EFI_UNSUPPORTED;
  fw.run([&] {
    ASSERT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);
    status = efi_fill_efi_info(map, &priv);
  });
  ASSERT_EQ(status, EFI_SUCCESS);
  const efi_info &ei = record.efi_info;
  EXPECT_EQ(ei.efi_loader_signature, is64() ? efi_loader_signature_64 : efi_loader_signature_32);
  EXPECT_EQ(efi_info_systab(&ei), fw.system_table());
  EXPECT_EQ(efi_info_memmap(&ei), reinterpret_cast<uintptr_t>(map + 1));
  EXPECT_EQ(ei.efi_memmap_size, map->map_size);
  EXPECT_EQ(ei.efi_memdesc_size, map->desc_size);
  EXPECT_EQ(ei.efi_memdesc_version, map->desc_ver);
}

// exit_boot's own failures before boot services are left.
TEST_P(EfiE820, ExtensionPoolFailureFreesTheProbe) {
  // Enough descriptors in the probe map to need an extension.
  for (int i = 0; i < 140; i++) {
    u64 a = 0;
    fw.allocate_pages(AllocateAnyPages, i % 2 ? EfiBootServicesData : EfiLoaderCode, 1, &a);
  }
  static boot_params record;
  std::memset(&record, 0, sizeof record);
  const u64 pool_before = fw.outstanding_pool_blocks();
  fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  // The descriptors the probe map receives (its own pool block among them).
  static size_t probe_count;
  probe_count = 0;
  fw.hook_call("GetMemoryMap", 2, [this] { probe_count = fw.regions().size(); });
  efi_status_t status = EFI_SUCCESS;
  bool left = true;
  const u64 handle = fw.image_handle();
  fw.run([&] { status = exit_boot(reinterpret_cast<efi_handle_t>(handle), &record, &left); });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(left);
  const auto pools = fw.calls_of("AllocatePool");
  ASSERT_EQ(pools.size(), 2u);
  ASSERT_GT(probe_count, 120u);
  EXPECT_EQ(pools[1].args[1], sizeof(setup_data) + (probe_count - 120) * sizeof(boot_e820_entry))
      << "the extension was the one refused";
  EXPECT_EQ(fw.outstanding_pool_blocks(), pool_before);
  EXPECT_FALSE(fw.boot_services_exited());
}

TEST_P(EfiE820, ManyDescriptorsBootWithTheExtension) {
  for (int i = 0; i < 140; i++) {
    u64 a = 0;
    fw.allocate_pages(AllocateAnyPages, i % 2 ? EfiReservedMemoryType : EfiLoaderCode, 1, &a);
  }
  static boot_params record;
  std::memset(&record, 0, sizeof record);
  efi_status_t status = EFI_UNSUPPORTED;
  bool left = false;
  const u64 handle = fw.image_handle();
  fw.run([&] { status = exit_boot(reinterpret_cast<efi_handle_t>(handle), &record, &left); });
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(left);
  EXPECT_EQ(record.alt_mem_k, 0x8000u);
  // Every descriptor of the final map is in the table or the extension.
  u64 entries = record.e820_entries;
  if (record.hdr.setup_data != 0)
    entries += reinterpret_cast<const setup_data *>(record.hdr.setup_data)->len / 20;
  EXPECT_GT(entries, 128u);
  EXPECT_EQ(fw.calls_after_exit(), 0);
}

// Every failure before boot services are left returns its status and
// leaves the firmware in charge.
TEST_P(EfiE820, FailuresBeforeLeavingReturnTheirStatus) {
  struct row {
    const char *name;
    const char *service;
    int nth;
    efi_status_t injected;
    efi_status_t expected;
  };
  const row rows[] = {
      // The size probe must answer EFI_BUFFER_TOO_SMALL.
      {"probe map", "GetMemoryMap", 1, EFI_SUCCESS, EFI_LOAD_ERROR},
      // Pool 1 is the probe map, pool 2 the final one (no extension here).
      {"final map", "AllocatePool", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"final map read", "GetMemoryMap", 4, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"ExitBootServices", "ExitBootServices", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    static boot_params record;
    std::memset(&record, 0, sizeof record);
    const u64 pool_before = fw.outstanding_pool_blocks();
    fw.fail_call(r.service, r.nth, r.injected);
    efi_status_t status = EFI_SUCCESS;
    bool left = true;
    const u64 handle = fw.image_handle();
    fw.run([&] { status = exit_boot(reinterpret_cast<efi_handle_t>(handle), &record, &left); });
    EXPECT_EQ(status, r.expected);
    EXPECT_FALSE(left);
    EXPECT_FALSE(fw.boot_services_exited());
    if (std::string(r.name) != "ExitBootServices") {
      EXPECT_EQ(fw.outstanding_pool_blocks(), pool_before) << "nothing left allocated";
    }
  }
}

TEST_P(EfiE820, FailingCallbackUninstallsAndFreesTheMap) {
  const u64 pool_before = fw.outstanding_pool_blocks();
  const auto tables_before = fw.config_tables().size();
  efi_status_t status = EFI_SUCCESS;
  const u64 handle = fw.image_handle();
  fw.run([&] {
    status = efi_exit_boot_with_retry(reinterpret_cast<efi_handle_t>(handle), nullptr,
                                      [](efi_memmap_buffer *, void *) -> efi_status_t { return EFI_ABORTED_FOR_TEST; });
  });
  EXPECT_EQ(status, EFI_ABORTED_FOR_TEST);
  EXPECT_EQ(fw.calls("ExitBootServices"), 0);
  EXPECT_EQ(fw.outstanding_pool_blocks(), pool_before);
  EXPECT_EQ(fw.config_tables().size(), tables_before);
}

TEST_P(EfiE820, FailedReReadAfterAStaleKeyEndsWithoutASecondAttempt) {
  fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  fw.fail_call("GetMemoryMap", 3, EFI_DEVICE_ERROR);  // probe, read, then the re-read
  static int callbacks;
  callbacks = 0;
  efi_status_t status = EFI_SUCCESS;
  const u64 handle = fw.image_handle();
  fw.run([&] {
    status = efi_exit_boot_with_retry(reinterpret_cast<efi_handle_t>(handle), nullptr,
                                      [](efi_memmap_buffer *, void *) -> efi_status_t {
                                        callbacks++;
                                        return EFI_SUCCESS;
                                      });
  });
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(fw.calls("ExitBootServices"), 1);
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiE820, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
