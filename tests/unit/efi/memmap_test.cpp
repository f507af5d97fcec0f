// The memory-map record: size probe, spare room, installation as a
// configuration table, and the failure paths leaving nothing behind.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/efi/config_tables.h"
#include "tests/support/fake_efi.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_efi_config;
using test::fake_efi_width;

class EfiMemmap : public testing::TestWithParam<fake_efi_width> {
 protected:
  fake_efi fw{fake_efi_config{.width = GetParam(), .desc_size = 56}};

  efi_status_t fetch(bool install) {
    static efi_memmap_buffer *map;
    map = nullptr;
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_fetch_memory_map(&map, install); });
    map_ = map;
    return status;
  }

  // Adds n descriptors to the map (one page each, not adjacent to their like).
  void grow_map(int n) {
    for (int i = 0; i < n; i++) {
      u64 address = 0;
      fw.allocate_pages(AllocateAnyPages, i % 2 ? EfiBootServicesData : EfiLoaderCode, 1, &address);
    }
  }

  bool memmap_table_installed() const {
    for (const auto &e : fw.config_tables())
      if (std::memcmp(&e.guid, &EFI_MEMORY_MAP_TABLE_GUID, sizeof(efi_guid_t)) == 0)
        return true;
    return false;
  }

  efi_memmap_buffer *map_ = nullptr;
};

TEST_P(EfiMemmap, ReadsTheWholeMapWithSpareRoom) {
  const u64 probe = fw.regions().size() * 56;
  ASSERT_EQ(fetch(false), EFI_SUCCESS);
  ASSERT_NE(map_, nullptr);
  EXPECT_EQ(map_->buff_size, probe + 8 * 56);
  EXPECT_LE(map_->map_size, map_->buff_size);
  // Exact values: 32-bit firmware writes only the low halves of these.
  EXPECT_EQ(map_->desc_size, 56u);
  EXPECT_EQ(map_->map_key, fw.map_key());
  EXPECT_EQ(map_->desc_ver, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(efi_memmap_entries(map_), fw.regions().size());
  // The record's own pool block is in the map it holds, as loader data.
  const u64 record = reinterpret_cast<uintptr_t>(map_);
  bool found = false;
  for (u64 i = 0; i < efi_memmap_entries(map_); i++) {
    const efi_memory_desc_t *d = efi_memmap_desc(map_, i);
    if (record >= d->phys_addr && record < d->phys_addr + d->num_pages * EFI_PAGE_SIZE)
      found = d->type == EfiLoaderData;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(memmap_table_installed());
  const auto pool = fw.calls_of("AllocatePool");
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].args[1], sizeof(efi_memmap_buffer) + probe + 8 * 56);
}

TEST_P(EfiMemmap, InstalledRecordIsPublishedBeforeTheRead) {
  ASSERT_EQ(fetch(true), EFI_SUCCESS);
  int entries = 0;
  for (const auto &e : fw.config_tables()) {
    if (std::memcmp(&e.guid, &EFI_MEMORY_MAP_TABLE_GUID, sizeof(efi_guid_t)) == 0) {
      entries++;
      EXPECT_EQ(e.table, reinterpret_cast<uintptr_t>(map_));
    }
  }
  EXPECT_EQ(entries, 1);
  // The installation moved the firmware's table array: the map read after it
  // is the current one, with both allocations in it.
  EXPECT_EQ(map_->map_key, fw.map_key());
  EXPECT_EQ(efi_memmap_entries(map_), fw.regions().size());
  const auto pool = fw.calls_of("AllocatePool");
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].args[0], EfiACPIReclaimMemory);
}

TEST_P(EfiMemmap, GrowthUpToTheSpareRoomIsAbsorbed) {
  // The record's own block adds one descriptor; seven more still fit.
  fw.hook_call("GetMemoryMap", 2, [&] { grow_map(7); });
  ASSERT_EQ(fetch(false), EFI_SUCCESS);
  EXPECT_EQ(map_->map_size, map_->buff_size);
}

TEST_P(EfiMemmap, GrowthBeyondTheSpareRoomFailsAndLeavesNothing) {
  fw.hook_call("GetMemoryMap", 2, [&] { grow_map(8); });
  EXPECT_EQ(fetch(true), EFI_BUFFER_TOO_SMALL);
  EXPECT_FALSE(memmap_table_installed());
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

TEST_P(EfiMemmap, ProbeThatDoesNotAskForRoomIsALoadError) {
  for (efi_status_t answer : {EFI_SUCCESS, EFI_INVALID_PARAMETER}) {
    fw.fail_call("GetMemoryMap", 1, answer);
    EXPECT_EQ(fetch(true), EFI_LOAD_ERROR);
  }
  EXPECT_EQ(fw.calls("AllocatePool"), 0);
}

TEST_P(EfiMemmap, FailuresPassTheirStatusAndFreeTheRecord) {
  struct {
    const char *service;
    int nth;
    efi_status_t status;
    bool install;
  } cases[] = {
      {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, true},
      {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, true},
      {"GetMemoryMap", 2, EFI_DEVICE_ERROR, true},
      {"GetMemoryMap", 2, EFI_DEVICE_ERROR, false},
  };
  for (const auto &c : cases) {
    fw.fail_call(c.service, c.nth, c.status);
    EXPECT_EQ(fetch(c.install), c.status) << c.service;
    EXPECT_FALSE(memmap_table_installed()) << c.service;
    EXPECT_EQ(fw.outstanding_pool_blocks(), 0u) << c.service;
  }
}

// Firmware that reports a descriptor size of 0 gives a map that cannot be
// walked: it counts as empty instead of dividing by zero. Such firmware also
// leaves no spare room, so the read after the record's allocation fails.
TEST_P(EfiMemmap, DescriptorSizeZeroIsAnEmptyMap) {
  fw.set_reported_desc_size(0);
  EXPECT_EQ(fetch(false), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);

  struct {
    u64 desc_size;
    u64 entries;
  } cases[] = {{0, 0}, {1, 0}, {sizeof(efi_memory_desc_t) - 1, 0}, {40, 12}, {48, 10}};
  for (const auto &c : cases) {
    efi_memmap_buffer map{};
    map.map_size = 480;
    map.desc_size = c.desc_size;
    EXPECT_EQ(efi_memmap_entries(&map), c.entries) << c.desc_size;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiMemmap,
                         testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         [](const auto &info) {
                           return info.param == fake_efi_width::x64 ? "x64" : "ia32";
                         });

}  // namespace
}  // namespace orvex
