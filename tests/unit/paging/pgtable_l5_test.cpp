// The paging-depth switch: the decision (processor and "no5lvl"), the choice
// of the low-memory area, and the switch through the trampoline.
#include "boot/decompressor/paging/pgtable_l5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "boot/common/paging_trampoline.h"
#include "orvex/x86_cpuid.h"
#include "tests/support/real_fixtures.h"
#include "tests/unit/paging/paging_test_env.h"

namespace orvex::test {
namespace {

constexpr u64 low_memory_end = 0x10'0000;
constexpr u64 tables = 0x20'0000;  // the live tables, above low memory
constexpr u64 top_page = 0x30'0000;

class pgtable_l5_test : public paging_env {
 protected:
  pgtable_l5_test() {
    mem.add(0x1000, low_memory_end - 0x1000);
    mem.add(0, 0x1000);
    for (u64 a = 0x1000; a < low_memory_end; a += 8) {
      const u64 v = a * 0x9E37'79B9'7F4A'7C15ull;
      std::memcpy(mem.translate(a, 8), &v, 8);
    }
    set_bios_data(639, 0x9FC0);
    mem.add(tables, 2 * page_size_4k);
    mem.fill(tables, 2 * page_size_4k, 0x3C);
    top = mem.add(top_page, page_size_4k);
    set_cmdline("quiet");
  }
  ~pgtable_l5_test() override { boot_params_ptr = nullptr; }

  void set_bios_data(u16 base_kib, u16 ebda_segment) {
    std::memcpy(mem.translate(0x413, 2), &base_kib, 2);
    std::memcpy(mem.translate(0x40E, 2), &ebda_segment, 2);
  }
  void set_cmdline(const char *text) {
    cmdline = text;
    boot_params_set_cmd_line_ptr(&bp, reinterpret_cast<u64>(cmdline.c_str()));
  }
  void processor(bool la57, u32 max_leaf = 7) {
    fake_cpu().set_vendor(max_leaf, "AuthenticAMD");
    fake_cpu().set_cpuid(cpuid_leaf_extended_features, 0, cpuid_regs{0, 0, la57 ? cpuid_7_ecx_la57 : 0u, 0});
  }
  void running_with(bool five) {
    fake_cpu().cr4 = five ? x86_cr4_la57 : 0;
    fake_cpu().cr3 = tables;
    if (five)
      mem.at<u64>(tables)[0] = (tables + page_size_4k) | 0x67;
  }
  void add_e820(u64 addr, u64 size, u32 type) {
    bp.e820_table[bp.e820_entries++] = boot_e820_entry{addr, size, type};
  }
  u64 area_for(const std::vector<u64> &avoid = {}) {
    u64 area = 0;
    EXPECT_TRUE(choose_paging_trampoline_area(&bp, avoid.data(), static_cast<unsigned>(avoid.size()), &area));
    return area;
  }
  std::vector<u8> bytes(u64 phys, u64 size) {
    const u8 *p = mem.translate(phys, size);
    return std::vector<u8>(p, p + size);
  }

  boot_params bp{};
  std::string cmdline;
  u8 *top = nullptr;
};

struct decision_case {
  const char *name;
  bool la57;
  u32 max_leaf;
  const char *cmdline;  // null: no command line at all
  bool running_five;
  bool want_five;
  bool switches;
};

// Test names and failure messages show the case by its name.
std::ostream &operator<<(std::ostream &os, const decision_case &c) { return os << c.name; }

class paging_decisions : public pgtable_l5_test, public ::testing::WithParamInterface<decision_case> {};

TEST_P(paging_decisions, DepthFollowsTheProcessorAndNo5lvl) {
  const decision_case &c = GetParam();
  processor(c.la57, c.max_leaf);
  if (c.cmdline != nullptr)
    set_cmdline(c.cmdline);
  else
    boot_params_set_cmd_line_ptr(&bp, 0);
  running_with(c.running_five);

  configure_paging_levels(&bp, top);

  EXPECT_EQ(boot_params_ptr, nullptr) << "the record is a parameter; the driver sets the pointer";
  EXPECT_EQ(pgtable_l5_enabled, c.want_five ? 1u : 0u);
  EXPECT_EQ(pgdir_shift, c.want_five ? 48u : 39u);
  EXPECT_EQ(ptrs_per_p4d, c.want_five ? 512u : 1u);
  EXPECT_EQ(fake_paging_hw().trampoline_calls.size(), c.switches ? 1u : 0u);
  EXPECT_EQ((fake_cpu().cr4 & x86_cr4_la57) != 0, c.want_five);
  if (!c.switches) {
    EXPECT_EQ(fake_cpu().cr3_writes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, paging_decisions,
    ::testing::Values(decision_case{"la57_up", true, 7, "quiet", false, true, true},
                      decision_case{"la57_already_five", true, 7, "quiet", true, true, false},
                      decision_case{"no5lvl_stays_four", true, 7, "quiet no5lvl", false, false, false},
                      decision_case{"no5lvl_goes_down", true, 7, "no5lvl", true, false, true},
                      decision_case{"no_cmdline_keeps_four", true, 7, nullptr, false, false, false},
                      decision_case{"no_cmdline_goes_down", true, 7, nullptr, true, false, true},
                      decision_case{"leaf_6_is_too_low", true, 6, "", false, false, false},
                      decision_case{"no_la57", false, 0x20, "", false, false, false},
                      decision_case{"no5lvl_as_value_is_no_flag", true, 7, "no5lvl=1", false, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// QEMU's processor models as captured: only max translates with five levels,
// so only it switches up from four.
TEST_F(pgtable_l5_test, CapturedProcessorsChooseTheirDepth) {
  for (const auto &[file, five] : {std::pair{"cpuid_qemu64.txt", false}, std::pair{"cpuid_max.txt", true}}) {
    SCOPED_TRACE(file);
    fake_cpu_reset();
    fake_paging_hw_reset();
    script_cpuid(fake_cpu(), load_cpuid(file));
    running_with(false);
    EXPECT_EQ(cpu_has_la57(), five);
    configure_paging_levels(&bp, top);
    EXPECT_EQ(pgtable_l5_enabled, five ? 1u : 0u);
    EXPECT_EQ(fake_paging_hw().trampoline_calls.size(), five ? 1u : 0u);
  }
}

// What the UEFI stub's switch relies on as well: an absolute far jump to the
// 64-bit return part, its operand's offset stored in the blob, zero after.
TEST_F(pgtable_l5_test, TrampolineBlobKeepsItsContract) {
  const u8 *blob = paging_mode_trampoline;
  u16 operand_offset;
  std::memcpy(&operand_offset, blob + 0x66, 2);
  EXPECT_EQ(operand_offset, 0x60);
  EXPECT_EQ(blob[0x5F], 0xEA);
  u32 target;
  std::memcpy(&target, blob + 0x60, 4);
  EXPECT_EQ(target, 0x1Du);
  u16 selector;
  std::memcpy(&selector, blob + 0x64, 2);
  EXPECT_EQ(selector, 0x10);
  EXPECT_EQ(blob[0x1B], 0x48) << "lretq into compatibility mode ends the entry part";
  EXPECT_EQ(blob[0x1C], 0xCB);
  EXPECT_EQ(blob[0x2E], 0xC3) << "the return part ends in ret";
  for (u64 i = 0x68; i < paging_trampoline_size; ++i)
    ASSERT_EQ(blob[i], 0) << i;
}

TEST_F(pgtable_l5_test, SwitchUpMakesTheLevel4TableTheOnlyEntry) {
  processor(true);
  running_with(false);
  fake_cpu().cr3 = tables | 0x8;  // flag bits come along into the entry
  const std::vector<u8> before = bytes(0x9D000, 0x2000);

  configure_paging_levels(&bp, top);

  EXPECT_EQ(paging_trampoline_area, 0x9D000u);
  ASSERT_EQ(fake_paging_hw().trampoline_calls.size(), 1u);
  const auto &call = fake_paging_hw().trampoline_calls[0];
  EXPECT_EQ(call.code, 0x9E000u);
  EXPECT_EQ(call.top_table, 0x9D000u);

  // The blob as built, with its far jump aimed at the copy's return part.
  std::vector<u8> expected(paging_mode_trampoline, paging_mode_trampoline + paging_trampoline_size);
  u16 operand;
  std::memcpy(&operand, &expected[paging_trampoline_jump_offset_field], 2);
  EXPECT_EQ(operand, 0x60);
  const u32 target = 0x9E000 + 0x1D;
  std::memcpy(&expected[operand], &target, 4);
  EXPECT_EQ(call.code_bytes, expected);

  const u64 *new_top = reinterpret_cast<const u64 *>(top);
  EXPECT_EQ(new_top[0], tables | 0x8 | 0x67);
  for (int i = 1; i < 512; ++i)
    ASSERT_EQ(new_top[i], 0u) << i;
  EXPECT_EQ(fake_cpu().cr3, top_page);
  EXPECT_EQ(bytes(0x9D000, 0x2000), before) << "low memory is given back as it was";
}

TEST_F(pgtable_l5_test, SwitchDownCopiesTheTableBehindEntry0) {
  processor(true);
  set_cmdline("no5lvl");
  running_with(true);
  for (int i = 0; i < 512; ++i)
    mem.at<u64>(tables + page_size_4k)[i] = 0x1000ull * i | 0x63;

  configure_paging_levels(&bp, top);

  ASSERT_EQ(fake_paging_hw().trampoline_calls.size(), 1u);
  EXPECT_EQ(0, std::memcmp(top, mem.translate(tables + page_size_4k, page_size_4k), page_size_4k));
  EXPECT_EQ(fake_cpu().cr3, top_page);
  EXPECT_EQ(fake_cpu().cr4 & x86_cr4_la57, 0u);
}

// The switch zeroes its area before it reads: an area over the live tables
// would hand the trampoline an empty table. It moves below them instead.
TEST_F(pgtable_l5_test, TheAreaAvoidsTheTablesTheSwitchUses) {
  processor(true);
  set_cmdline("no5lvl");
  fake_cpu().cr4 = x86_cr4_la57;
  constexpr u64 l5 = 0x9D000, l4 = 0x9B000;  // where the default area would lie, and just below
  fake_cpu().cr3 = l5;
  mem.at<u64>(l5)[0] = l4 | 0x67;
  for (int i = 0; i < 512; ++i)
    mem.at<u64>(l4)[i] = 0x20'0000ull * i | 0x83;
  const std::vector<u8> l4_before = bytes(l4, page_size_4k);

  configure_paging_levels(&bp, top);

  EXPECT_EQ(paging_trampoline_area, 0x99000u);
  ASSERT_EQ(fake_paging_hw().trampoline_calls.size(), 1u);
  EXPECT_EQ(std::vector<u8>(top, top + page_size_4k), l4_before);
  EXPECT_EQ(bytes(l4, page_size_4k), l4_before);
}

TEST_F(pgtable_l5_test, AreaBelowTheBiosLimit) {
  struct bios_case {
    u16 base_kib, ebda_segment;
    u64 area;
  };
  const bios_case cases[] = {
      {639, 0x9FC0, 0x9D000},  // above the limit: 0x9F000; the EBDA is not below it
      {512, 0x7000, 0x6E000},  // the EBDA below the base size wins
      {64, 0x0000, 0x9D000},   // a base size below 128 KiB is not believed
      {512, 0x1000, 0x7E000},  // an EBDA below 128 KiB is ignored
      {639, 0x9E80, 0x9C000},  // 0x9E800 rounds down to 0x9E000
  };
  for (const bios_case &c : cases) {
    SCOPED_TRACE(c.base_kib);
    set_bios_data(c.base_kib, c.ebda_segment);
    EXPECT_EQ(area_for(), c.area);
  }
}

TEST_F(pgtable_l5_test, UefiInformationMeansTheBiosDataAreaIsNotRead) {
  mem.fill(0, 0x1000, 0);  // a BIOS limit would now be taken from garbage
  set_bios_data(200, 0x3000);
  for (u32 signature : {efi_loader_signature_64, efi_loader_signature_32}) {
    bp.efi_info.efi_loader_signature = signature;
    EXPECT_EQ(area_for(), 0x9D000u);
  }
}

TEST_F(pgtable_l5_test, AreaAtTheTopOfTheLastRamEntryWithRoom) {
  struct e820_case {
    const char *name;
    std::vector<boot_e820_entry> map;
    u64 area;
  };
  const e820_case cases[] = {
      {"ram_below_limit", {{0, 0x9E000, E820_TYPE_RAM}}, 0x9C000},
      {"last_reserved", {{0, 0x80000, E820_TYPE_RAM}, {0x80000, 0x20000, E820_TYPE_RESERVED}}, 0x7E000},
      {"last_too_small", {{0, 0x9E000, E820_TYPE_RAM}, {0x9E000, 0x1000, E820_TYPE_RAM}}, 0x9C000},
      {"none_with_room", {{0, 0x1000, E820_TYPE_RAM}}, 0x9D000},
      {"above_limit_ignored", {{0, 0x50000, E820_TYPE_RAM}, {0x100000, 0x7FF0'0000, E820_TYPE_RAM}}, 0x4E000},
      {"unaligned_end", {{0, 0x90800, E820_TYPE_RAM}}, 0x8E000},
  };
  for (const e820_case &c : cases) {
    SCOPED_TRACE(c.name);
    bp.e820_entries = 0;
    for (const boot_e820_entry &e : c.map)
      add_e820(e.addr, e.size, e.type);
    EXPECT_EQ(area_for(), c.area);
  }
}

// SeaBIOS's own map and BIOS data (639 KiB of base memory, the extended
// data area at 0x9FC00): the area is the highest two free pages of low RAM
// below both the BIOS limit and the extended data area.
TEST_F(pgtable_l5_test, SeaBiosMapPutsTheAreaAtTheTopOfLowRam) {
  const std::vector<boot_e820_entry> map = load_e820("e820_pc_seabios.txt");
  ASSERT_LE(map.size(), boot_e820_max_entries);
  bp.e820_entries = 0;
  for (const boot_e820_entry &e : map)
    add_e820(e.addr, e.size, e.type);
  set_bios_data(639, 0x9FC0);
  const u64 area = area_for();
  const u64 ceiling = std::min<u64>(bios_low_memory_limit, 0x9FC00);
  EXPECT_EQ(area % page_size_4k, 0u);
  EXPECT_LE(area + paging_trampoline_area_size, ceiling);
  EXPECT_GT(area + paging_trampoline_area_size + page_size_4k, ceiling) << "not the highest that fits";
  bool in_ram = false;
  for (const boot_e820_entry &e : map)
    in_ram |= e.type == E820_TYPE_RAM && area >= e.addr && area + paging_trampoline_area_size <= e.addr + e.size;
  EXPECT_TRUE(in_ram);
}

TEST_F(pgtable_l5_test, AnOversizedE820CountReadsOnlyTheTable) {
  for (u32 i = 0; i < boot_e820_max_entries; ++i)
    bp.e820_table[i] = boot_e820_entry{0, 0x80000, E820_TYPE_RAM};
  bp.e820_entries = 255;
  EXPECT_EQ(area_for(), 0x7E000u);
}

TEST_F(pgtable_l5_test, AvoidedPagesPushTheAreaDown) {
  EXPECT_EQ(area_for({0x9E000}), 0x9C000u);
  EXPECT_EQ(area_for({0x9D000, 0x9C000}), 0x9A000u);
  EXPECT_EQ(area_for({0x9F000, 0x5000}), 0x9D000u) << "pages outside the area do not matter";
}

// Over many generated maps: the area is 4 KiB aligned below the limit, holds
// no avoided page, and lies inside one RAM entry unless none had room, in
// which case it ends at the limit or at an avoided page.
TEST_F(pgtable_l5_test, AreaPropertiesOverGeneratedMaps) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto below = [&](u64 n) { return rng() % n; };
  for (int round = 0; round < 2000; ++round) {
    bp = boot_params{};
    const int entries = static_cast<int>(below(8));
    for (int i = 0; i < entries; ++i) {
      const u64 start = below(0xA0000);
      const u64 size = below(4) == 0 ? ~0ull - start + below(2) : below(0x40000);
      add_e820(start, size, below(3) == 0 ? E820_TYPE_RESERVED : E820_TYPE_RAM);
    }
    std::vector<u64> avoid;
    for (u64 n = below(3); n > 0; --n)
      avoid.push_back(0x80000 + below(0x20) * page_size_4k);

    u64 area = 0;
    ASSERT_TRUE(choose_paging_trampoline_area(&bp, avoid.data(), static_cast<unsigned>(avoid.size()), &area))
        << round;
    ASSERT_EQ(area % page_size_4k, 0u) << round;
    ASSERT_LE(area + paging_trampoline_area_size, bios_low_memory_limit) << round;
    for (u64 page : avoid)
      ASSERT_FALSE(page >= area && page < area + paging_trampoline_area_size) << round;
    bool in_ram = false;
    for (int i = 0; i < entries; ++i) {
      const boot_e820_entry &e = bp.e820_table[i];
      const u64 end = e.addr + e.size < e.addr ? ~0ull : e.addr + e.size;
      in_ram |= e.type == E820_TYPE_RAM && area >= e.addr && area + paging_trampoline_area_size <= end;
    }
    if (!in_ram) {
      const u64 top = area + paging_trampoline_area_size;
      bool at_a_limit = top == bios_low_memory_limit;
      for (u64 page : avoid)
        at_a_limit |= top == page;
      ASSERT_TRUE(at_a_limit) << round;
    }
  }
}

}  // namespace
}  // namespace orvex::test
