/*
 * Builds ACPI tables in fake physical memory and checks which memory ranges
 * acpi_collect_immovable_regions reports from the SRAT. A test writes the SRAT body, then the root
 * tables and root pointer that lead to it, and then calls the collector, which returns a count and
 * leaves the ranges in the global immovable_mem_regions. That array and boot_params_ptr outlive a
 * test, so the fixture sets both up afresh. Later tests damage one link of the chain at a time,
 * and the last ones feed in captured QEMU tables instead of built ones.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "boot/decompressor/firmware/acpi_tables_access.h"
#include "orvex/boot_params.h"
#include "tests/support/acpi_table_builder.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/real_fixtures.h"

namespace orvex {
namespace {

using test::acpi_table_builder;
using test::fake_phys_mem;

// The root pointer and the five small tables sit one 4 KiB page apart, inside the 64 KiB block
// that the fixture maps at rsdp_phys. The RSDT holds 32-bit entries, so the tables it names must
// stay below 4 GiB.
constexpr u64 rsdp_phys = 0x10'0000;
constexpr u64 rsdt_phys = 0x10'1000;
constexpr u64 xsdt_phys = 0x10'2000;
constexpr u64 srat_phys = 0x10'3000;
constexpr u64 srat2_phys = 0x10'4000;
constexpr u64 other_phys = 0x10'5000;
constexpr u64 big_srat_phys = 0x11'0000;
constexpr u32 enabled = acpi_srat_mem_enabled;
// Carries the enabled bit as well, so a range with these flags differs from an `enabled` one by
// the hot-plug bit alone.
constexpr u32 hot_pluggable = acpi_srat_mem_hot_pluggable | acpi_srat_mem_enabled;

class AcpiSrat : public ::testing::Test {
 protected:
  // The memory must be added before the first table is written into it. The APIC table gives the
  // root tables a valid entry that is not an SRAT, which the lookup has to step over.
  AcpiSrat() : acpi(mem) {
    mem.add(rsdp_phys, 0x10000);
    mem.add(big_srat_phys, 0x20000);
    boot_params_ptr = &bp;
    bp.acpi_rsdp_addr = rsdp_phys;
    acpi.table(other_phys, "APIC", std::vector<u8>(8, 0));
    std::memset(immovable_mem_regions, 0, sizeof(immovable_mem_regions));
  }
  // bp dies with the fixture, so the global pointer must not keep its address.
  ~AcpiSrat() override { boot_params_ptr = nullptr; }

  // The boot parameters hold just the address of the text, so the copy in the fixture keeps it
  // alive until the collector reads it. Assigning a new text may move the buffer, which is why the
  // pointer is set again on each call.
  void set_cmdline(const std::string &text) {
    cmdline = text;
    boot_params_set_cmd_line_ptr(&bp, reinterpret_cast<u64>(cmdline.c_str()));
  }
  // RSDT and XSDT both name `srat`, after another table.
  void standard_tables(u64 srat, u8 revision = 2) {
    // Tests that damage a root table or the root pointer call this again to start their next case
    // from good copies.
    acpi.rsdp(rsdp_phys, revision, static_cast<u32>(rsdt_phys), xsdt_phys);
    acpi.rsdt(rsdt_phys, {static_cast<u32>(other_phys), static_cast<u32>(srat)});
    acpi.xsdt(xsdt_phys, {other_phys, srat});
  }
  // A zero or negative count gives an empty vector, so an error return never forms a range that
  // ends before it begins.
  std::vector<mem_region> regions(int count) {
    return {immovable_mem_regions, immovable_mem_regions + (count > 0 ? count : 0)};
  }

  // Must stay declared above acpi, which is constructed from it: members are initialised in
  // declaration order.
  fake_phys_mem mem;
  acpi_table_builder acpi;
  boot_params bp{};
  std::string cmdline;
};

// Of five subtables two survive: the processor entry is not memory, the range at 4 GiB is
// hot-pluggable and the last one has size 0.
TEST_F(AcpiSrat, ImmovableRangesInTableOrder) {
  std::vector<u8> subs;
  acpi_table_builder::other_subtable(subs, 0, 16);  // a processor affinity entry
  acpi_table_builder::mem_affinity(subs, 0, 0xA0000, enabled);
  acpi_table_builder::mem_affinity(subs, 0x1'0000'0000, 0x4000'0000, hot_pluggable);
  acpi_table_builder::mem_affinity(subs, 0x10'0000, 0x7ff0'0000, 0);  // not even enabled: still counts
  acpi_table_builder::mem_affinity(subs, 0x2'0000'0000, 0, enabled);  // empty
  acpi.srat(srat_phys, subs);
  standard_tables(srat_phys);

  const int count = acpi_collect_immovable_regions(&bp);
  EXPECT_EQ(regions(count), (std::vector<mem_region>{{0, 0xA0000}, {0x10'0000, 0x7ff0'0000}}));
}

// A sound SRAT can still give 0, the same result as a lookup that finds no SRAT.
TEST_F(AcpiSrat, HotPluggableOnlyGivesNone) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x1'0000'0000, 0x4000'0000, hot_pluggable);
  acpi.srat(srat_phys, subs);
  standard_tables(srat_phys);
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 0);
}

// The two SRATs hold different ranges, so the start of the first region tells which root table was
// followed: 0x1000'0000 means the XSDT and 0x2000'0000 the RSDT.
TEST_F(AcpiSrat, AcpiOptionValues) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x1000'0000, 0x1000'0000, enabled);
  acpi.srat(srat_phys, subs);
  std::vector<u8> subs2;
  acpi_table_builder::mem_affinity(subs2, 0x2000'0000, 0x2000'0000, enabled);
  acpi.srat(srat2_phys, subs2);
  // The XSDT names one SRAT, the RSDT the other.
  acpi.rsdp(rsdp_phys, 2, static_cast<u32>(rsdt_phys), xsdt_phys);
  acpi.rsdt(rsdt_phys, {static_cast<u32>(srat2_phys)});
  acpi.xsdt(xsdt_phys, {srat_phys});

  struct option_case {
    const char *cmdline;
    int count;
    u64 first_start;
  };
  // The option value has to match as a whole: "offline" does not count as "off", nor "rsdtx" as
  // "rsdt", and both leave the default XSDT path in use. With two acpi= options, the later "off"
  // takes effect.
  const option_case cases[] = {
      {"quiet", 1, 0x1000'0000},
      {"acpi=off", 0, 0},
      {"acpi=offline", 1, 0x1000'0000},
      {"acpi=force acpi=off", 0, 0},
      {"acpi=rsdt", 1, 0x2000'0000},
      {"acpi=rsdtx", 1, 0x1000'0000},
  };
  for (const option_case &c : cases) {
    set_cmdline(c.cmdline);
    const int count = acpi_collect_immovable_regions(&bp);
    EXPECT_EQ(count, c.count) << c.cmdline;
    // With a count of 0 no slot of the array belongs to the result, so the start is compared just
    // when a range was reported.
    if (count > 0) {
      EXPECT_EQ(immovable_mem_regions[0].start, c.first_start) << c.cmdline;
    }
  }
}

// The root pointer has an XSDT address field only from revision 2 on. This one is filled in
// although the revision is 1, and the lookup must not use it.
TEST_F(AcpiSrat, RevisionOneRootPointersUseTheRsdt) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x2000'0000, 0x2000'0000, enabled);
  acpi.srat(srat2_phys, subs);
  acpi.rsdp(rsdp_phys, 1, static_cast<u32>(rsdt_phys), xsdt_phys);
  acpi.rsdt(rsdt_phys, {static_cast<u32>(srat2_phys)});
  acpi.xsdt(xsdt_phys, {srat_phys});  // names no valid SRAT: faults the test if followed
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 1);
  EXPECT_EQ(immovable_mem_regions[0].start, 0x2000'0000u);
}

TEST_F(AcpiSrat, RootPointerFromTheCommandLine) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x3000'0000, 0x1000'0000, enabled);
  acpi.srat(srat_phys, subs);
  // This is 0x100100, the address spelled out in the cases below.
  const u64 alt_rsdp = rsdp_phys + 0x100;
  acpi.rsdp(alt_rsdp, 0, static_cast<u32>(rsdt_phys), 0);
  acpi.rsdt(rsdt_phys, {static_cast<u32>(srat_phys)});
  // With no recorded root pointer, the command line is the one way to the tables, so a count of 1
  // proves that the option was parsed.
  bp.acpi_rsdp_addr = 0;

  struct rsdp_case {
    const char *cmdline;
    int count;
  };
  // The value is read as hexadecimal with or without "0x". The 18 characters are room for that
  // prefix and 16 digits, a full 64-bit address.
  const rsdp_case cases[] = {
      {"acpi_rsdp=0x100100", 1},
      {"acpi_rsdp=100100", 1},
      {"acpi_rsdp=0", 0},
      {"acpi_rsdp=zzz", 0},
      // Longer than the 18 characters kept: a cut value is no address.
      {"acpi_rsdp=0x0000000000000100100", 0},
      {"acpi_rsdp=0x100000", 0},  // names no root pointer (nothing valid there)
  };
  for (const rsdp_case &c : cases) {
    set_cmdline(c.cmdline);
    EXPECT_EQ(acpi_collect_immovable_regions(&bp), c.count) << c.cmdline;
  }
}

TEST_F(AcpiSrat, AnUnusableOptionFallsBackToTheRecordedRootPointer) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x3000'0000, 0x1000'0000, enabled);
  acpi.srat(srat_phys, subs);
  standard_tables(srat_phys);
  // The first address is other_phys: it is readable but holds the APIC table, not a root pointer.
  // The second value is too long to keep and the third is zero. Each must end at the recorded
  // pointer and its one range.
  for (const char *line : {"acpi_rsdp=0x105000", "acpi_rsdp=0x0000000000000100100", "acpi_rsdp=0"}) {
    set_cmdline(line);
    EXPECT_EQ(acpi_collect_immovable_regions(&bp), 1) << line;
  }
}

// An address the processor cannot reach, or one outside the e820 table, is
// never read (the fake memory would fault): a warning, and the lookup goes
// on with the recorded root pointer.
TEST_F(AcpiSrat, AnUnreadableOptionIsWarnedAboutAndIgnored) {
  test::fake_cpu_reset();
  // Leaf 0x8000'0000 reports the highest extended leaf, and leaf 0x8000'0008 gives the physical
  // address width in its low byte. At 40 bits the first unreachable address is 0x100'0000'0000.
  test::fake_cpu().set_cpuid_leaf(0x8000'0000, {0x8000'0008, 0, 0, 0});
  test::fake_cpu().set_cpuid_leaf(0x8000'0008, {40, 0, 0, 0});
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x3000'0000, 0x1000'0000, enabled);
  acpi.srat(srat_phys, subs);
  standard_tables(srat_phys);
  // RAM ends at 0x10'0000 + 0x7ff0'0000 = 0x8000'0000, and the reserved entry ends at 0xff00'0000.
  // The case at 0xfeff'ffe0 therefore has 32 bytes left in its entry, too few for a 36-byte root
  // pointer.
  bp.e820_table[0] = {0, 0x9'f000, E820_TYPE_RAM};
  bp.e820_table[1] = {0x10'0000, 0x7ff0'0000, E820_TYPE_RAM};
  bp.e820_table[2] = {0xfeff'c000, 0x4000, E820_TYPE_RESERVED};
  bp.e820_entries = 3;
  struct unreadable_case {
    const char *cmdline;
    // The warning repeats the value as it was typed, so the expected text keeps "0x" just where
    // the option had it.
    const char *value;
  };
  const unreadable_case cases[] = {
      {"acpi_rsdp=0x10000000000", "0x10000000000"},        // the first byte past 40 bits
      {"acpi_rsdp=ffffffffffffffe0", "ffffffffffffffe0"},  // wraps
      {"acpi_rsdp=0x80000000", "0x80000000"},              // past the end of RAM
      {"acpi_rsdp=0xfeffffe0", "0xfeffffe0"},              // runs off the end of an entry
  };
  for (const unreadable_case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    // A new capture for each case, started before the call, so the comparison covers one warning
    // and nothing from the case before.
    test::boot_console_capture console;
    set_cmdline(c.cmdline);
    EXPECT_EQ(acpi_collect_immovable_regions(&bp), 1);
    EXPECT_EQ(console.text(),
              std::string("\n\nacpi_rsdp=") + c.value + " is not a readable address: ignored\n\n");
  }
  // A table outside the map is passed over like an absent one.
  bp.e820_table[1].size = srat_phys - 0x10'0000;
  // The RAM entry now ends at 0x10'3000: the root pointer, RSDT and XSDT stay readable, while the
  // SRAT starts at the first byte outside. The empty command line leads the lookup back to the
  // recorded pointer.
  set_cmdline("");
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 0);
  // The fake processor is shared state, so the 40-bit limit would otherwise reach later tests.
  test::fake_cpu_reset();
}

TEST_F(AcpiSrat, DamagedRootPointerOrRootTables) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x3000'0000, 0x1000'0000, enabled);
  acpi.srat(srat_phys, subs);

  standard_tables(srat_phys);
  mem.at<acpi_table_rsdp>(rsdp_phys)->signature[0] = 'X';
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 0) << "root pointer signature";

  standard_tables(srat_phys);
  mem.at<acpi_table_header>(xsdt_phys)->signature[0] = 'Q';
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 1) << "a bad XSDT falls back to the RSDT";

  // Builds on the step before: the XSDT signature is still bad, so spoiling the RSDT too leaves no
  // usable root table.
  mem.at<acpi_table_header>(rsdt_phys)->signature[0] = 'Q';
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 0) << "both root tables bad";

  standard_tables(srat_phys);
  // The header takes 36 bytes and an XSDT entry 8, so 4 bytes hold no whole entry. The RSDT is
  // emptied as well, since the fallback to it would otherwise find the SRAT and give 1.
  mem.at<acpi_table_header>(xsdt_phys)->length = 36 + 4;  // shorter than one entry
  acpi.rsdt(rsdt_phys, {});
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 0) << "root tables without entries";

  standard_tables(srat_phys);
  mem.at<acpi_table_header>(xsdt_phys)->length = acpi_table_max_length + 1;
  acpi.rsdt(rsdt_phys, {});
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 0) << "a root table longer than the cap";
}

// Firmware checksums are not verified on the way to the SRAT: a table the
// firmware got wrong still gives its ranges.
TEST_F(AcpiSrat, WrongChecksumsStillGiveTheRanges) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x1000'0000, 0x1000'0000, enabled);
  acpi.srat(srat_phys, subs);
  struct checksum_case {
    const char *what;
    u8 *byte;
  };
  // These pointers are taken before the tables are written and stay usable because each table is
  // rewritten at the same address. The bytes are ones the lookup does not need, so a flip upsets
  // the checksum and nothing else.
  const checksum_case cases[] = {
      {"root pointer", reinterpret_cast<u8 *>(&mem.at<acpi_table_rsdp>(rsdp_phys)->oem_id[0])},
      {"root pointer, extended part", &mem.at<acpi_table_rsdp>(rsdp_phys)->reserved[0]},
      {"XSDT", reinterpret_cast<u8 *>(&mem.at<acpi_table_header>(xsdt_phys)->oem_id[0])},
      {"SRAT", reinterpret_cast<u8 *>(&mem.at<acpi_table_header>(srat_phys)->oem_id[0])},
  };
  for (const checksum_case &c : cases) {
    // Rewriting undoes the flip of the previous case. It has to come before the new flip, which it
    // would otherwise overwrite.
    standard_tables(srat_phys);
    acpi.srat(srat_phys, subs);
    *c.byte ^= 1;
    ASSERT_EQ(acpi_collect_immovable_regions(&bp), 1) << c.what;
    EXPECT_EQ(immovable_mem_regions[0].start, 0x1000'0000u) << c.what;
  }
  // The loop always had an XSDT to follow, so its cases say nothing about the RSDT. Revision 1
  // sends the lookup there, and the SRAT still carries the flipped bit of the last case.
  acpi.rsdp(rsdp_phys, 1, static_cast<u32>(rsdt_phys), 0);
  mem.at<acpi_table_header>(rsdt_phys)->oem_id[0] ^= 1;
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 1) << "RSDT";
}

TEST_F(AcpiSrat, OnlyATableSignedSratIsTheSrat) {
  std::vector<u8> subs;
  acpi_table_builder::mem_affinity(subs, 0x1000'0000, 0x1000'0000, enabled);
  acpi.srat(srat_phys, subs);
  std::vector<u8> subs2;
  acpi_table_builder::mem_affinity(subs2, 0x2000'0000, 0x2000'0000, enabled);
  acpi.srat(srat2_phys, subs2);
  acpi.rsdp(rsdp_phys, 2, static_cast<u32>(rsdt_phys), xsdt_phys);
  // The zero entry must be skipped, and srat_phys is turned into "SRAX" below, so a match on three
  // letters would stop at the wrong table. The empty RSDT leaves the XSDT as the sole source of
  // the result.
  acpi.xsdt(xsdt_phys, {0, srat_phys, srat2_phys});
  acpi.rsdt(rsdt_phys, {});
  mem.at<acpi_table_header>(srat_phys)->signature[3] = 'X';
  EXPECT_EQ(acpi_collect_immovable_regions(&bp), 1);
  EXPECT_EQ(immovable_mem_regions[0].start, 0x2000'0000u);
}

// Each damaged tail follows a good range, so a count of 0 shows that ranges already found are
// dropped once the table proves damaged.
TEST_F(AcpiSrat, DamagedSubtablesGiveNoRanges) {
  struct damage_case {
    const char *what;
    std::vector<u8> tail;
  };
  // A walk that adds a length of 0 would stay on this subtable forever.
  std::vector<u8> zero_length;
  zero_length.push_back(3);
  zero_length.push_back(0);
  zero_length.insert(zero_length.end(), 10, 0);
  std::vector<u8> truncated;
  acpi_table_builder::mem_affinity(truncated, 0x5000'0000, 0x1000, enabled);
  truncated.resize(30);  // its length says 40; the table ends after 30
  // Its length of 12 agrees with the bytes present, so the walk itself is sound, but a memory
  // affinity record needs 40.
  std::vector<u8> short_affinity = {acpi_srat_type_memory_affinity, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const damage_case cases[] = {
      {"zero-length subtable", zero_length},
      {"subtable running past the table", truncated},
      {"memory affinity shorter than its record", short_affinity},
  };
  for (const damage_case &c : cases) {
    std::vector<u8> subs;
    acpi_table_builder::mem_affinity(subs, 0x1000'0000, 0x1000'0000, enabled);
    subs.insert(subs.end(), c.tail.begin(), c.tail.end());
    acpi.srat(srat_phys, subs);
    standard_tables(srat_phys);
    EXPECT_EQ(acpi_collect_immovable_regions(&bp), 0) << c.what;
  }
}

TEST_F(AcpiSrat, TooManyRangesGiveNone) {
  // 2047 ranges are still reported in full. One more gives none at all, not the first 2047.
  for (u32 n : {2047u, 2048u}) {
    std::vector<u8> subs;
    // The starts lie 1 GiB apart and each range is 1 MiB long, so no two touch. The index is
    // widened before the shift because 4 << 30 no longer fits in 32 bits.
    for (u32 i = 0; i < n; ++i)
      acpi_table_builder::mem_affinity(subs, static_cast<u64>(i) << 30, 1 << 20, enabled);
    // 2048 records of 40 bytes make 81,920 bytes, far more than the page the other tables get,
    // hence the separate block of 0x20000 bytes.
    acpi.srat(big_srat_phys, subs);
    standard_tables(big_srat_phys);
    EXPECT_EQ(acpi_collect_immovable_regions(&bp), n == 2047 ? 2047 : 0) << n;
  }
}

// ------------------------------------------------- real firmware's tables

// QEMU's tables, captured from a boot, read from where the firmware put them;
// returns the immovable ranges.
std::vector<mem_region> immovable_from_capture(const char *name) {
  fake_phys_mem mem;
  boot_params bp{};
  boot_params_ptr = &bp;
  const auto blobs = test::load_memory_blobs(name);
  // A pointer in the BIOS area has the whole area around it, as on a PC.
  if (blobs.front().addr >= bios_rom_scan_start && blobs.front().addr < bios_rom_scan_end)
    mem.add(bios_rom_scan_start, bios_rom_scan_end - bios_rom_scan_start);
  test::place_blobs(mem, blobs);
  bp.acpi_rsdp_addr = blobs.front().addr;  // the root pointer comes first
  std::memset(immovable_mem_regions, 0, sizeof(immovable_mem_regions));
  const int count = acpi_collect_immovable_regions(&bp);
  // bp is local, so the global pointer is cleared before it goes out of scope.
  boot_params_ptr = nullptr;
  return {immovable_mem_regions, immovable_mem_regions + (count > 0 ? count : 0)};
}

TEST(AcpiSratCaptured, TablesWithoutAnSratGiveNoImmovableRanges) {
  for (const char *name : {"acpi_pc_seabios.txt", "acpi_q35_ovmf.txt"})
    EXPECT_TRUE(immovable_from_capture(name).empty()) << name;
}

// Two 256 MiB nodes and room for hot-plugged memory: the nodes' RAM (less
// the legacy hole below 1 MiB) is immovable, the hot-plug window is not.
TEST(AcpiSratCaptured, NumaNodesAreImmovableAndTheHotPlugWindowIsNot) {
  constexpr u64 mib = 0x10'0000;
  const std::vector<mem_region> ranges = immovable_from_capture("acpi_pc_numa_seabios.txt");
  // Stops the test here on an empty result, since front() below needs at least one element.
  ASSERT_FALSE(ranges.empty());
  u64 covered = 0;
  for (const mem_region &r : ranges) {
    EXPECT_LE(r.start + r.size, 512 * mib) << "inside the two nodes";
    covered += r.size;
  }
  // 512 MiB less the 384 KiB between 640 KiB and 1 MiB. With the upper bound checked in the loop,
  // the exact sum shows that no RAM is lost and nothing from the hot-plug window is added.
  EXPECT_EQ(covered, 512 * mib - (mib - 0xA0000)) << "all RAM but the hole at 640 KiB";
  EXPECT_EQ(ranges.front(), (mem_region{0, 0xA0000}));
}

}  // namespace
}  // namespace orvex
