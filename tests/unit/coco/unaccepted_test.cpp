// Unaccepted memory: the stub's table from crafted memory maps, the recording
// of ranges after boot services are gone, the decompressor's lookup and
// acceptance over crafted bitmaps, and the platform dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/coco/coco_driver_hooks.h"
#include "boot/coco/stub_coco_steps.h"
#include "boot/coco/tdx.h"
#include "boot/coco/unaccepted_memory.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/boot_params.h"
#include "orvex/efi/system_table.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_efi.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fake_snp_accept.h"
#include "tests/support/fake_tdx_module.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_snp;
using test::fake_tdx;

constexpr u64 m2 = 0x20'0000;

// The table pointer and the result of the platform probe outlive a call, so tests that loop over
// cases also run this before each case; otherwise one row would decide the platform or table of
// the next.
void reset_all() {
  unaccepted_memory_reset();
  tdx_guest_reset();
  test::fake_tdx_reset();
  test::fake_snp_reset();
  test::fake_cpu_reset();
}

class Unaccepted : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
};

// --- the stub's table -----------------------------------------------------------------

struct desc {
  u32 type;
  u64 addr;
  // Counted in 4 KiB pages, so 0x200 is 2 MiB.
  u64 pages;
};

// A probe map record in firmware pool, descriptors desc_size apart.
efi_memmap_buffer *probe_map(fake_efi &fw, const std::vector<desc> &list, u64 desc_size = 48) {
  // Header and descriptors share one pool block, which therefore counts among the firmware's
  // outstanding blocks.
  auto *map = static_cast<efi_memmap_buffer *>(
      fw.firmware_alloc(sizeof(efi_memmap_buffer) + list.size() * desc_size, 8));
  *map = {list.size() * desc_size, desc_size, 1, 0, 0, list.size() * desc_size};
  // The header is filled in first because efi_memmap_desc finds entry i through the map's own
  // descriptor size, which may be larger than the structure.
  for (size_t i = 0; i < list.size(); i++)
    *efi_memmap_desc(map, i) = {list[i].type, 0, list[i].addr, 0, list[i].pages, 0};
  return map;
}

// Looks the table up by its GUID as a later boot stage would, and gives null when none was
// installed.
efi_unaccepted_memory *installed_table(fake_efi &fw) {
  for (const auto &e : fw.config_tables())
    if (std::memcmp(&e.guid, &ORVEX_EFI_UNACCEPTED_TABLE_GUID, sizeof e.guid) == 0)
      return reinterpret_cast<efi_unaccepted_memory *>(e.table);
  return nullptr;
}

// The parameter is the distance between descriptors in the map.
class UnacceptedTable : public Unaccepted, public ::testing::WithParamInterface<u64> {};

// The ranges are listed out of address order, with a hole between them. The table must span from
// the lowest start, 0x1'0000'0000, to the highest end, 0x1'8020'0000: 0x8020'0000 bytes are 1025
// units of 2 MiB, which need 129 bytes of bitmap.
TEST_P(UnacceptedTable, BuiltFromTheTypeFifteenExtent) {
  fake_efi fw;
  auto *map = probe_map(fw,
                        {{EfiConventionalMemory, 0, 16},
                         {EfiUnacceptedMemoryType, 0x1'8000'0000, 0x200},
                         {EfiUnacceptedMemoryType, 0x1'0000'0000, 0x4'0000}},
                        GetParam());
  ASSERT_EQ(efi_setup_unaccepted_table(3, map), EFI_SUCCESS);
  efi_unaccepted_memory *t = installed_table(fw);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(unaccepted_bitmap_ptr, t);
  EXPECT_EQ(t->version, 1u);
  EXPECT_EQ(t->unit_size, 0x20'0000u);
  EXPECT_EQ(t->phys_base, 0x1'0000'0000u);
  EXPECT_EQ(t->size, 129u);
  // 153 bytes of table, asked for in whole words of bitmap.
  const auto pools = fw.calls_of("AllocatePool");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].args[0], u64{EfiACPIReclaimMemory});
  EXPECT_EQ(pools[0].args[1], 24u + 136u);
  // Building the table marks nothing; bits are set only when ranges are recorded. The padding up
  // to the whole word must be zero as well.
  EXPECT_TRUE(std::all_of(t->bitmap, t->bitmap + 136, [](u8 b) { return b == 0; }));

  // The top units sit in the last 64-bit word, which runs past byte 129.
  efi_record_unaccepted_range(0x1'7FC0'0000, 0x1'8020'0000);
  // The range starts 0x7FC0'0000 above the base, at unit 1022, and ends before unit 1025: units
  // 1022 and 1023 are the top two bits of byte 127, unit 1024 is the lowest bit of byte 128.
  EXPECT_EQ(t->bitmap[127], 0xc0u);
  EXPECT_EQ(t->bitmap[128], 0x01u);
}

// 40 is the size of the descriptor structure itself; the larger strides catch code that steps by
// sizeof instead of the map's descriptor size.
INSTANTIATE_TEST_SUITE_P(Strides, UnacceptedTable, ::testing::Values(40, 48, 64));

// Having nothing to describe counts as success, and the pointer stays null.
TEST_F(Unaccepted, NoUnacceptedMemoryMakesNoTable) {
  fake_efi fw;
  auto *map = probe_map(fw, {{EfiConventionalMemory, 0, 16}, {EfiBootServicesData, 0x10000, 4}});
  EXPECT_EQ(efi_setup_unaccepted_table(2, map), EFI_SUCCESS);
  EXPECT_EQ(unaccepted_bitmap_ptr, nullptr);
  EXPECT_EQ(installed_table(fw), nullptr);
  EXPECT_EQ(fw.calls("AllocatePool"), 0);
}

// The refused rows have an unknown version, a unit size of zero, a unit size of 0x30'0000, which
// is no power of two, or a base that is not a multiple of the unit. A unit of 4 KiB is accepted,
// so the size need not be 2 MiB.
TEST_F(Unaccepted, AnExistingTableIsReusedOnlyWhenUsable) {
  struct {
    u32 version, unit_size;
    u64 phys_base;
    efi_status_t status;
    const char *message;
  } cases[] = {
      {1, 0x20'0000, 0x4000'0000, EFI_SUCCESS, ""},
      {1, 0x1000, 0x4000'0000, EFI_SUCCESS, ""},
      {2, 0x20'0000, 0x4000'0000, EFI_UNSUPPORTED,
       "ERROR: Unknown version of unaccepted memory table\n"},
      {1, 0, 0x4000'0000, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table\n"},
      {1, 0x30'0000, 0x4000'0000, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table\n"},
      {1, 0x20'0000, 0x4000'1000, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table\n"},
  };
  for (const auto &c : cases) {
    reset_all();
    fake_efi fw;
    auto *t = static_cast<efi_unaccepted_memory *>(
        fw.firmware_alloc(sizeof(efi_unaccepted_memory) + 8, 8));
    *t = {c.version, c.unit_size, c.phys_base, 8};
    fw.add_config_table(ORVEX_EFI_UNACCEPTED_TABLE_GUID, reinterpret_cast<uintptr_t>(t));
    auto *map = probe_map(fw, {{EfiUnacceptedMemoryType, 0x4000'0000, 0x1000}});
    EXPECT_EQ(efi_setup_unaccepted_table(1, map), c.status) << c.version << " " << c.unit_size;
    EXPECT_EQ(unaccepted_bitmap_ptr, c.status == EFI_SUCCESS ? t : nullptr);
    // Whether the table is taken or refused, no second one is allocated beside it.
    EXPECT_EQ(fw.calls("AllocatePool"), 0);
    const std::string text = fw.console_text();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (*c.message == '\0') {
      EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    }
  }
}

TEST_F(Unaccepted, FirmwareFailuresAreReportedWithTheirStatus) {
  for (const char *service : {"AllocatePool", "InstallConfigurationTable"}) {
    reset_all();
    fake_efi fw;
    auto *map = probe_map(fw, {{EfiUnacceptedMemoryType, 0x4000'0000, 0x1000}});
    // Counted after probe_map, because the map is a pool block too. When the install fails, the
    // table already allocated has to be freed to get back to this number.
    const u64 pools_before = fw.outstanding_pool_blocks();
    fw.fail_call(service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_unaccepted_table(1, map), EFI_OUT_OF_RESOURCES) << service;
    EXPECT_EQ(unaccepted_bitmap_ptr, nullptr);
    EXPECT_EQ(fw.outstanding_pool_blocks(), pools_before) << "nothing left allocated";
    const std::string want = std::string(service) == "AllocatePool"
                                 ? "ERROR: Failed to allocate unaccepted memory config table\n"
                                 : "ERROR: Failed to install unaccepted memory config table!\n";
    EXPECT_NE(fw.console_text().find(want), std::string::npos) << fw.console_text();
  }
}

TEST_F(Unaccepted, WarnsWhileTheConsoleWorksWhenAcceptanceWillStop) {
  // Memory that must be accepted at once stops the boot after ExitBootServices
  // on an unknown platform, so it is said now. A found table covering
  // [1 GiB, 1 GiB + 16 MiB) decides what must be accepted at once.
  struct {
    // A bit stands for a whole unit inside the table's coverage, so what must be accepted at once
    // is the rest: 0x4000'1000 starts one page into a unit, and the range from 0x4080'0000 runs to
    // 0x4180'0000 while the found table ends at 0x4100'0000.
    desc range;
    bool found_table;
    bool tdx;
    bool warned;
  } cases[] = {
      {{EfiUnacceptedMemoryType, 0x4000'1000, 0x1000}, false, false, true},   // unaligned edge
      {{EfiUnacceptedMemoryType, 0x4000'1000, 0x1000}, false, true, false},   // TDX accepts it
      {{EfiUnacceptedMemoryType, 0x4000'0000, 0x1000}, false, false, false},  // whole units
      {{EfiUnacceptedMemoryType, 0x4000'0000, 0x1000}, true, false, false},   // inside the coverage
      {{EfiUnacceptedMemoryType, 0x4080'0000, 0x1000}, true, false, true},    // runs past it
  };
  for (const auto &c : cases) {
    reset_all();
    if (c.tdx)
      test::fake_cpu().set_cpuid(0x21, 0, test::tdx_cpuid_answer());
    fake_efi fw;
    if (c.found_table) {
      // One byte of bitmap is eight units of 2 MiB, hence the 16 MiB of coverage.
      auto *t = static_cast<efi_unaccepted_memory *>(
          fw.firmware_alloc(sizeof(efi_unaccepted_memory) + 1, 8));
      *t = {1, 0x20'0000, 0x4000'0000, 1};
      fw.add_config_table(ORVEX_EFI_UNACCEPTED_TABLE_GUID, reinterpret_cast<uintptr_t>(t));
    }
    ASSERT_EQ(efi_setup_unaccepted_table(1, probe_map(fw, {c.range})), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text().find("WARNING: Unaccepted memory must be accepted at once") !=
                  std::string::npos,
              c.warned)
        << std::hex << c.range.addr << " " << c.found_table << c.tdx << "\n"
        << fw.console_text();
  }
}

// --- recording ranges after boot services ----------------------------------------------

// A table of `bytes` bytes of bitmap from base, in host memory.
struct host_table {
  // The storage is counted in 64-bit words, rounded up, which keeps the table aligned: one byte of
  // bitmap gives (24 + 1 + 7) / 8 = 4 words. The vector starts zeroed, so no unit is marked.
  host_table(u64 base, u64 bytes, u32 unit = m2)
      : storage((sizeof(efi_unaccepted_memory) + bytes + 7) / 8) {
    t = reinterpret_cast<efi_unaccepted_memory *>(storage.data());
    *t = {1, unit, base, bytes};
  }
  // Bit i, lowest bit of each byte first, stands for the unit that starts at base + i * unit.
  bool bit(u64 i) const { return t->bitmap[i / 8] >> (i % 8) & 1; }
  // Entry i marks unit i when it is not zero; bits that are already set stay set.
  void set_bits(const std::vector<int> &bits) {
    for (size_t i = 0; i < bits.size(); i++)
      if (bits[i])
        t->bitmap[i / 8] |= u8(1u << (i % 8));
  }
  std::vector<u64> storage;
  // Points into storage, so it is valid only as long as the host_table lives.
  efi_unaccepted_memory *t;
};

// SEV-SNP as the platform: its stand-in records whole ranges.
void snp_platform() { fake_snp().active = true; }

// Whole units inside the coverage become bits and everything else is accepted at once. In the
// second row one page below unit 1 and one page of unit 4 are accepted, and units 1 to 3 are
// marked. In the first row 3 MiB hold the whole unit 0, yet the range is accepted in one piece
// with no bit set.
TEST_F(Unaccepted, RecordingSplitsAtUnitsAndCoverage) {
  const u64 base = 0x1'0000'0000;
  struct {
    u64 start, end;
    std::vector<std::pair<u64, u64>> at_once;
    u64 first_bit, bits;
  } cases[] = {
      {base, base + 0x30'0000, {{base, base + 0x30'0000}}, 0, 0},
      {0x1'001F'F000,
       0x1'0080'1000,
       {{0x1'001F'F000, 0x1'0020'0000}, {0x1'0080'0000, 0x1'0080'1000}},
       1,
       3},
      {base - 4 * m2, base + 2 * m2, {{base - 4 * m2, base}}, 0, 2},
      {base - 4 * m2, base - 2 * m2, {{base - 4 * m2, base - 2 * m2}}, 0, 0},
      {base + 6 * m2, base + 12 * m2, {{base + 8 * m2, base + 12 * m2}}, 6, 2},
      {base + 10 * m2, base + 14 * m2, {{base + 10 * m2, base + 14 * m2}}, 0, 0},
  };
  for (const auto &c : cases) {
    reset_all();
    snp_platform();
    host_table h(base, 1);  // eight units
    unaccepted_bitmap_ptr = h.t;
    efi_record_unaccepted_range(c.start, c.end);
    std::vector<std::pair<u64, u64>> got;
    for (const auto &r : fake_snp().accepted)
      got.push_back({r.start, r.end});
    // Compares the order too: the piece below the marked units is accepted before the one above
    // them.
    EXPECT_EQ(got, c.at_once) << std::hex << c.start;
    for (u64 i = 0; i < 8; i++)
      EXPECT_EQ(h.bit(i), i >= c.first_bit && i < c.first_bit + c.bits)
          << std::hex << c.start << " bit " << i;
  }
}

TEST_F(Unaccepted, RecordedPiecesAndUnitsCoverTheRangeExactly) {
  const u64 base = 0x4000'0000;
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(15);
  for (int round = 0; round < 2000; round++) {
    reset_all();
    snp_platform();
    host_table h(base, 2);  // sixteen units
    unaccepted_bitmap_ptr = h.t;
    // Starts lie from 16 MiB below the base to just under 48 MiB above it, and lengths go up to 48
    // MiB, while the table covers 32 MiB. So ranges fall before, inside, across and past the
    // coverage.
    const u64 start = base - 8 * m2 + (rng() % (32 * 512)) * 0x1000;
    const u64 end = start + 0x1000 * (1 + rng() % (24 * 512));
    efi_record_unaccepted_range(start, end);

    std::vector<std::pair<u64, u64>> pieces;
    for (const auto &r : fake_snp().accepted)
      pieces.push_back({r.start, r.end});
    // Marked units are turned back into address ranges so that they can be sorted together with
    // the accepted pieces.
    for (u64 i = 0; i < 16; i++)
      if (h.bit(i))
        pieces.push_back({base + i * m2, base + (i + 1) * m2});
    std::sort(pieces.begin(), pieces.end());
    // After sorting, each piece must begin where the one before it ended. Memory neither accepted
    // nor marked leaves a gap, and memory that is both shows as an overlap.
    u64 at = start;
    for (const auto &[s, e] : pieces) {
      ASSERT_EQ(s, at) << std::hex << start << "-" << end << ": a gap or an overlap";
      ASSERT_LT(s, e);
      at = e;
    }
    ASSERT_EQ(at, end) << std::hex << start << "-" << end;
  }
}

TEST_F(Unaccepted, WithoutATableTheRangeIsAcceptedAtOnce) {
  snp_platform();
  efi_record_unaccepted_range(0x4000'0000, 0x4080'0000);
  ASSERT_EQ(fake_snp().accepted.size(), 1u);
  EXPECT_EQ(fake_snp().accepted[0].start, 0x4000'0000u);
  EXPECT_EQ(fake_snp().accepted[0].end, 0x4080'0000u);
}

// --- the decompressor's side ------------------------------------------------------------

TEST_F(Unaccepted, AcceptMemoryAcceptsMarkedRunsOnce) {
  snp_platform();
  const u64 base = 0x8000'0000;
  host_table h(base, 1);
  // Units 0, 1 and 3 are marked, which makes two runs, so acceptance is asked for twice and not
  // once per unit.
  h.set_bits({1, 1, 0, 1});
  unaccepted_bitmap_ptr = h.t;
  accept_memory(base, 4 * m2);
  ASSERT_EQ(fake_snp().accepted.size(), 2u);
  EXPECT_EQ(fake_snp().accepted[0].start, base);
  EXPECT_EQ(fake_snp().accepted[0].end, base + 2 * m2);
  EXPECT_EQ(fake_snp().accepted[1].start, base + 3 * m2);
  EXPECT_EQ(fake_snp().accepted[1].end, base + 4 * m2);
  // Acceptance clears the bits, which is what makes the second call below find nothing to do.
  EXPECT_EQ(h.t->bitmap[0], 0u);
  accept_memory(base, 4 * m2);
  EXPECT_EQ(fake_snp().accepted.size(), 2u) << "a unit is accepted at most once";
}

TEST_F(Unaccepted, AcceptMemoryLooksOnlyAtTheUnitsItTouches) {
  snp_platform();
  const u64 base = 0x8000'0000;
  host_table h(base, 1);
  h.set_bits({1, 1, 1, 1, 1, 1, 1, 1});
  unaccepted_bitmap_ptr = h.t;
  accept_memory(base - 4 * m2, 4 * m2);  // below the base
  EXPECT_TRUE(fake_snp().accepted.empty());
  // Here the range is widened to whole units, the opposite of recording, which marks only units
  // that lie entirely inside the range.
  accept_memory(base + 2 * m2 + 0x1000, 0x1000);  // inside unit 2: the whole unit
  ASSERT_EQ(fake_snp().accepted.size(), 1u);
  EXPECT_EQ(fake_snp().accepted[0].start, base + 2 * m2);
  EXPECT_EQ(fake_snp().accepted[0].end, base + 3 * m2);
  accept_memory(base + 7 * m2, 64 * m2);  // past the coverage: stops at its end
  ASSERT_EQ(fake_snp().accepted.size(), 2u);
  EXPECT_EQ(fake_snp().accepted[1].end, base + 8 * m2);
  // 0x7b is 0111'1011 in binary: only the bits of units 2 and 7, the two accepted ones, have been
  // cleared.
  EXPECT_EQ(h.t->bitmap[0], 0x7bu);
  unaccepted_bitmap_ptr = nullptr;
  accept_memory(base, 8 * m2);
  EXPECT_EQ(fake_snp().accepted.size(), 2u) << "no table, nothing accepted";
}

// Lays out in fake physical memory the chain the lookup follows: boot_params names the system
// table, that names a configuration table with one entry, and the entry names the unaccepted
// memory table. Tests break one link or field at a time.
class UnacceptedLookup : public Unaccepted {
 protected:
  static constexpr u64 systab = 0x10'0000, config = 0x10'1000, table = 0x10'2000;
  void SetUp() override {
    Unaccepted::SetUp();
    mem.add(systab, 0x1000);
    mem.add(config, 0x1000);
    mem.add(table, 0x1000);
    bp.efi_info.efi_loader_signature = efi_loader_signature_64;
    efi_info_set_systab(&bp.efi_info, systab);
    auto *st = mem.at<efi_system_table_64_t>(systab);
    st->nr_tables = 1;
    st->tables = config;
    auto *entry = mem.at<efi_config_table_64_t>(config);
    entry->guid = ORVEX_EFI_UNACCEPTED_TABLE_GUID;
    entry->table = table;
    *mem.at<efi_unaccepted_memory>(table) = {1, 0x20'0000, 0x4000'0000, 16};
    // The global points at a member of this fixture, so TearDown clears it before the object goes
    // away.
    boot_params_ptr = &bp;
  }
  void TearDown() override {
    boot_params_ptr = nullptr;
    Unaccepted::TearDown();
  }
  test::fake_phys_mem mem;
  boot_params bp{};
};

TEST_F(UnacceptedLookup, FindsAUsableTable) {
  EXPECT_TRUE(find_unaccepted_memory_table());
  EXPECT_EQ(unaccepted_bitmap_ptr, mem.at<efi_unaccepted_memory>(table));
}

TEST_F(UnacceptedLookup, NothingToFind) {
  // One flipped bit makes the only entry a different table, so the lookup walks the whole list and
  // finds no match.
  mem.at<efi_config_table_64_t>(config)->guid.data1 ^= 1;
  EXPECT_FALSE(find_unaccepted_memory_table());
  // This also wipes the loader signature, the sign of an EFI boot, so the lookup gives up without
  // a message.
  std::memset(&bp.efi_info, 0, sizeof bp.efi_info);  // not an EFI boot
  EXPECT_FALSE(find_unaccepted_memory_table());
  EXPECT_EQ(unaccepted_bitmap_ptr, nullptr);
}

TEST_F(UnacceptedLookup, UnusableTablesStopTheBoot) {
  struct {
    u32 version, unit_size;
    const char *message;
  } cases[] = {
      {2, 0x20'0000, "Unknown version of unaccepted memory table"},
      {1, 0, "Invalid unaccepted memory table"},
      {1, 0x30'0000, "Invalid unaccepted memory table"},
  };
  for (const auto &c : cases) {
    test::boot_console_capture console;
    auto *t = mem.at<efi_unaccepted_memory>(table);
    // The table in fake memory is shared by all rows, so each row sets both fields anew.
    t->version = c.version;
    t->unit_size = c.unit_size;
    EXPECT_THROW(find_unaccepted_memory_table(), test::boot_halted);
    EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
    // The pointer must not be set before the checks have passed.
    EXPECT_EQ(unaccepted_bitmap_ptr, nullptr);
  }
}

TEST_F(UnacceptedLookup, MissingConfigTableWarns) {
  test::boot_console_capture console;
  // The loader signature is still valid, so this is an EFI boot without a system table: it earns a
  // warning and a false result, not a halt.
  efi_info_set_systab(&bp.efi_info, 0);
  EXPECT_FALSE(find_unaccepted_memory_table());
  EXPECT_EQ(console.text(), "\n\nEFI config table not found.\n\n");
}

// --- the platform dispatch ---------------------------------------------------------------

TEST_F(Unaccepted, TdxIsProbedOnceAndUsedForEveryCall) {
  test::fake_cpu().set_cpuid(0x21, 0, test::tdx_cpuid_answer());
  fake_snp().active = true;  // TDX is asked first
  platform_accept_memory(0, m2);
  platform_accept_memory(m2, 2 * m2);
  // Two acceptance calls but one CPUID execution: the answer of the first probe is remembered.
  EXPECT_EQ(test::fake_cpu().cpuid_executions(0x21), 1u);
  // Level 1 is the 2 MiB page size, and each call covers exactly one such page.
  EXPECT_EQ(fake_tdx().accept_calls(1), 2u);
  EXPECT_TRUE(fake_snp().accepted.empty());
}

TEST_F(Unaccepted, AcceptanceFailuresStopTheBoot) {
  struct {
    bool tdx;
    const char *message;
  } cases[] = {
      {true, "\n\nTDX: Failed to accept memory\n\n -- System halted"},
      {false, "\n\nCannot accept memory: unknown platform\n\n\n -- System halted"},
  };
  for (const auto &c : cases) {
    // Without this the TDX answer remembered from the first row would also decide the second.
    reset_all();
    test::boot_console_capture console;
    // Set only after the console exists, because creating the capture resets the fake CPU and
    // would drop the CPUID answer.
    if (c.tdx)
      test::fake_cpu().set_cpuid(0x21, 0, test::tdx_cpuid_answer());
    // Refuses every page size, so falling back to smaller pages cannot succeed either. The second
    // row stops before it gets this far, as no platform is recognised.
    fake_tdx().accept = [](u64, u64) { return false; };
    EXPECT_THROW(platform_accept_memory(0, m2), test::boot_halted);
    EXPECT_EQ(console.text(), c.message);
  }
}

}  // namespace
}  // namespace orvex
