/*
 * Runs the choice of load addresses and its random source against made-up memory maps, CPU and
 * timer, and checks the results, the console text and the recorded slots. The choice works on
 * global state such as the slot runs, the memory limit and the boot record pointer, so repeated
 * runs start with a reset. The property tests model the allowed places independently by brute
 * force and compare them with what each possible draw yields. Expected random results come from
 * repeating the hash with the same input, which holds only while the boot record is unchanged.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/common/port_io.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "orvex/efi/memory_desc.h"
#include "tests/support/real_fixtures.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace orvex {
namespace {

using test::gib;
using test::carried_needed;
using test::mib;

constexpr u64 slot = 2 * mib;
constexpr char warn_invalid[] = "\n\nInvalid physical address chosen!\n\n\n";
constexpr char warn_no_region[] = "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";

using KaslrChoose = test::kaslr_test;

// The random value the choice drew, recomputed with the same RDRAND value.
u64 draw_with(u64 rdrand_value) {
  // Assigning the queue drops any values left over from the run. The text passed as the purpose
  // does not affect the result, but the boot record does, so it must be the same as it was when
  // the choice drew.
  test::fake_cpu().rdrand_queue = {rdrand_value};
  return kaslr_get_random_long("test");
}

TEST_F(KaslrChoose, NokaslrLeavesEverythingAlone) {
  set_cmdline("quiet nokaslr");
  // Usable memory is present, so the addresses stay as they are because of the option and not for
  // want of a slot.
  add_e820(0, 8 * gib);
  u64 output = 16 * mib;
  u64 virt = 16 * mib;
  kaslr_choose_addresses(&bp, 64 * mib, 0, &output, carried_needed, &virt);
  EXPECT_EQ(console.text(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
  EXPECT_EQ(output, 16 * mib);
  EXPECT_EQ(virt, 16 * mib);
  EXPECT_EQ(bp.hdr.loadflags & loadflags_kaslr, 0);
}

TEST_F(KaslrChoose, ALongerWordIsNotNokaslr) {
  set_cmdline("nokaslrX");
  u64 output = 16 * mib;
  u64 virt = 16 * mib;
  kaslr_choose_addresses(&bp, 64 * mib, 0, &output, carried_needed, &virt);
  // Only the flag can tell here: with no memory in the map the output would stay unchanged in
  // either case.
  EXPECT_NE(bp.hdr.loadflags & loadflags_kaslr, 0);
}

TEST_F(KaslrChoose, NoUsableMemoryPrintsBothWarningsInOrder) {
  u64 output = 16 * mib;
  u64 virt = 16 * mib;
  kaslr_choose_addresses(&bp, 64 * mib, 0, &output, carried_needed, &virt);
  EXPECT_EQ(console.text(), std::string(warn_invalid) + warn_no_region);
  EXPECT_EQ(output, 16 * mib);
  // The flag is set even though no physical slot was found, since the virtual base is still
  // randomised.
  EXPECT_NE(bp.hdr.loadflags & loadflags_kaslr, 0);
  EXPECT_EQ(avoid_regions[avoid_cmdline], (mem_region{0, 0}));  // no command line
}

struct refusal_case {
  std::string cmdline;
};

class KaslrRefusals : public test::kaslr_test, public ::testing::WithParamInterface<refusal_case> {};

// A limit below minimum + needed, or a reservation that could not be stored:
// only the second warning, the output unchanged, the virtual base still drawn.
TEST_P(KaslrRefusals, OnlyTheNoRegionWarning) {
  set_cmdline(GetParam().cmdline);
  add_e820(0, 8 * gib);
  cpu_with(true, false);
  // One value is enough: the physical choice gives up before it draws, so the virtual draw takes
  // the first in the queue.
  test::fake_cpu().rdrand_queue.push_back(0x1234'5678'9abc'def0);
  u64 output = 16 * mib;
  u64 virt = 16 * mib;
  kaslr_choose_addresses(&bp, 64 * mib, 0, &output, carried_needed, &virt);
  EXPECT_EQ(console.text(), warn_no_region);
  EXPECT_EQ(output, 16 * mib);
  EXPECT_EQ(slot_total, 0u) << "the memory map is not walked";
  // The + 1 counts the base itself. An image as large as the span has one possible place, and one
  // that is 2 MiB smaller has two.
  const u64 slots = (kaslr_virt_span - carried_needed) / slot + 1;
  EXPECT_EQ(virt, kaslr_virt_base + draw_with(0x1234'5678'9abc'def0) % slots * slot);
}

// The last two cases hold the same five reservations, once in a single option and once split over
// two, so the count has to carry on from one memmap option to the next.
INSTANTIATE_TEST_SUITE_P(Cases, KaslrRefusals,
                         // A limit one slot short of the minimum (16 MiB) plus what is needed.
                         ::testing::Values(refusal_case{"mem=" + std::to_string((16 * mib + carried_needed - slot) / mib) + "M"},
                                           refusal_case{"memmap=1M$2M,1M$4M,1M$6M,1M$8M,1M$10M"},
                                           refusal_case{"memmap=1M$2M,1M$4M,1M$6M,1M$8M memmap=1M$10M"}));

TEST_F(KaslrChoose, TheLimitFollowsThePagingDepth) {
  for (u32 l5 : {0u, 1u}) {
    test::kaslr_reset_state();
    pgtable_l5_enabled = l5;
    u64 output = 16 * mib;
    u64 virt = 16 * mib;
    kaslr_choose_addresses(&bp, 64 * mib, 0, &output, carried_needed, &virt);
    // No mem= option is given, so the paging depth alone decides the limit.
    EXPECT_EQ(phys_mem_limit, l5 ? kaslr_phys_limit_5level : kaslr_phys_limit_4level);
  }
}

TEST_F(KaslrChoose, TheVirtualBaseStaysInsideTheKernelMapping) {
  cpu_with(false, true);
  // The sizes probe the edge of the mapping: one slot less than the span leaves two bases, the
  // full span leaves one, and anything larger leaves no choice but the lowest base.
  for (u64 needed : {carried_needed, kaslr_virt_span - slot, kaslr_virt_span, kaslr_virt_span + slot}) {
    for (int i = 0; i < 200; ++i) {
      test::fake_cpu().rdtsc_queue.push_back(0x9e37'79b9'7f4a'7c15ull * (i + 1));
      u64 output = 16 * mib;
      // Starting from 0, which lies below the mapping, shows that a base was really written on
      // every run.
      u64 virt = 0;
      kaslr_choose_addresses(&bp, 64 * mib, 0, &output, needed, &virt);
      EXPECT_EQ(virt % slot, 0u);
      EXPECT_GE(virt, kaslr_virt_base);
      if (needed <= kaslr_virt_span)
        EXPECT_LE(virt + needed, kaslr_virt_base + kaslr_virt_span);
      else
        EXPECT_EQ(virt, kaslr_virt_base);
    }
  }
}

// ---------------------------------------------------------------- properties

struct area {
  u64 start;
  u64 end;  // exclusive, saturated
};

// A range whose end would pass the top of the address space is cut there instead of wrapping to a
// small end that would seem to avoid nothing. From ~0 - 5 with size 10 the end is ~0.
u64 sat_end(u64 start, u64 size) { return size > ~0ull - start ? ~0ull : start + size; }

// The test's own model of a boot. Everything handed to the tested code must be entered here as
// well, or the brute-force result no longer describes the same machine.
struct generated_boot {
  std::vector<area> ram;
  std::vector<area> avoided;
  u64 minimum = 0;
  u64 limit = kaslr_phys_limit_4level;
  u64 needed = 0;
};

// Every 2 MiB-aligned place that lies inside one RAM range, below the limit,
// and touches no avoided area (a size-0 area only cuts what strictly contains it).
std::vector<u64> brute_force_slots(const generated_boot &g) {
  std::vector<u64> slots;
  u64 top = 0;
  for (const area &r : g.ram)
    top = std::max(top, r.end);
  // The highest RAM end bounds the search, which would otherwise step through the whole range up
  // to the limit.
  top = std::min(top, g.limit);
  for (u64 a = (g.minimum + slot - 1) / slot * slot; a + g.needed <= top; a += slot) {
    // The image has to fit into one range: two ranges that touch are not joined, so a place across
    // their border does not count.
    const bool in_ram = std::any_of(g.ram.begin(), g.ram.end(),
                                    [&](const area &r) { return a >= r.start && a + g.needed <= r.end; });
    if (!in_ram)
      continue;
    // Ends are exclusive, so touching is allowed. An image of 16 MiB at 32 MiB occupies 32 to 48
    // MiB and may stand beside an area that ends at 32 or starts at 48.
    const bool clear = std::none_of(g.avoided.begin(), g.avoided.end(),
                                    [&](const area &x) { return x.start < a + g.needed && a < x.end; });
    if (clear)
      slots.push_back(a);
  }
  return slots;
}

class KaslrProperties : public ::testing::Test {
 protected:
  ~KaslrProperties() override {
    // The pointer refers to a record local to the loop body, which is gone by now and must not be
    // visible to the next test.
    boot_params_ptr = nullptr;
    test::kaslr_reset_state();
  }
};

TEST_F(KaslrProperties, EveryValidSlotIsReachedByExactlyOneDraw) {
  constexpr int runs = 400;
  int with_slots = 0;
  for (int seed = 1; seed <= runs; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed fixes the whole machine, and the trace above names it, so a failing run can be
    // repeated on its own.
    std::mt19937_64 rng(seed);
    // Gives a value from 0 to n - 1. For n = 0 it returns 0, avoiding a division by zero.
    auto below = [&](u64 n) { return n == 0 ? 0 : rng() % n; };
    // Half of the values land on a 2 MiB boundary, give or take a byte, where
    // the edges of the slot arithmetic lie.
    auto edgy = [&](u64 value) {
      if (below(2))
        return value;
      // A value of 5 MiB becomes 4 MiB, or one byte more or less. At 0 the lower neighbour is left
      // at 0, as it would wrap otherwise.
      const u64 snapped = value / slot * slot;
      const u64 nudge = below(3);
      return nudge == 0 ? snapped : nudge == 1 ? snapped + 1 : (snapped ? snapped - 1 : 0);
    };

    test::kaslr_reset_state();
    test::boot_console_capture console;
    test::fake_phys_mem mem;
    boot_params bp{};
    boot_params_ptr = &bp;
    generated_boot g;

    // The memory map: up to eight ranges in ascending order, most of them RAM.
    const bool use_efi = below(2) == 1;
    std::vector<efi_memory_desc_t> descs;
    u64 at = below(64) * mib;
    const int ranges = 1 + static_cast<int>(below(8));
    for (int i = 0; i < ranges; ++i) {
      // EFI descriptors count whole 4 KiB pages, so the size is cut to a page multiple. Sizes
      // under 2 MiB can snap to 0, which puts empty ranges into the map too.
      const u64 size = edgy((1 + below(3 * 1024)) * mib + below(256) * 0x1000) & ~0xfffull;
      const bool ram = below(10) < 7;
      if (ram)
        g.ram.push_back({at, at + size});
      if (use_efi)
        descs.push_back({ram ? 7u : 0u, 0, at, 0, size / 0x1000, 0});
      else
        bp.e820_table[bp.e820_entries++] = {at, size, ram ? E820_TYPE_RAM : E820_TYPE_RESERVED};
      // The gap may be 0, which gives ranges that touch without being one.
      at += size + edgy(below(512) * mib) / 0x1000 * 0x1000;
    }
    if (use_efi) {
      // 48 is more than the 40 bytes of the descriptor itself, so a walk that steps by the
      // structure size instead of the reported one reads the wrong entries.
      const u32 desc_size = below(2) ? 48 : 40;
      const u64 map_phys = 0x7'0000'0000;
      mem.add(map_phys, descs.size() * desc_size);
      for (size_t i = 0; i < descs.size(); ++i)
        *mem.at<efi_memory_desc_t>(map_phys + i * desc_size) = descs[i];
      bp.efi_info.efi_loader_signature = below(2) ? efi_loader_signature_64 : efi_loader_signature_32;
      bp.efi_info.efi_memdesc_size = desc_size;
      bp.efi_info.efi_memmap_size = static_cast<u32>(descs.size() * desc_size);
      efi_info_set_memmap(&bp.efi_info, map_phys);
    }

    // The image, its work area, the RAM disk.
    u64 output = (8 + below(400)) * slot;
    g.needed = (8 + below(72)) * slot;
    bp.hdr.init_size = static_cast<u32>(g.needed + below(64) * mib);
    // The compressed input starts somewhere inside the work area. Only the part from there to the
    // end of the area is avoided, so places that overlap just the beginning stay allowed.
    const u64 input = output + below(bp.hdr.init_size);
    g.avoided.push_back({input, output + bp.hdr.init_size});
    if (below(2)) {
      const u64 initrd = below(8 * gib);
      const u64 initrd_size = below(256 * mib);
      boot_params_set_ramdisk_image(&bp, initrd);
      boot_params_set_ramdisk_size(&bp, initrd_size);
      g.avoided.push_back({initrd, sat_end(initrd, initrd_size)});
    }

    // The command line: reservations, sometimes a limit.
    std::string line = "console=ttyS0";
    // At most four reservations: the refusal cases above show that a fifth stops the physical
    // choice altogether.
    const int reservations = static_cast<int>(below(5));
    for (int i = 0; i < reservations; ++i) {
      u64 size = edgy((1 + below(512)) * mib);
      u64 start = edgy(below(12 * gib));
      if (below(3) == 0 && !g.ram.empty()) {
        // Leave a free piece of exactly the needed size in front of it.
        const area &r = g.ram[below(g.ram.size())];
        // With k extra slots the gap before the reservation takes k + 1 places, if the range is
        // long enough. For a range at 600 MiB, 16 MiB needed and k = 0, the reservation starts at
        // 616 MiB and only 600 MiB fits. Starting no lower than 512 MiB keeps the gap above any
        // minimum.
        start = std::max<u64>((r.start + slot - 1) / slot * slot, 512 * mib) + below(4) * slot + g.needed;
        size = 1 + below(8 * mib);
      }
      line += " memmap=" + std::to_string(size) + "$" + std::to_string(start);
      g.avoided.push_back({start, sat_end(start, size)});
    }
    if (below(4) == 0) {
      const u64 mem_limit = (1 + below(12)) * gib;
      line += " mem=" + std::to_string(mem_limit);
      g.limit = mem_limit;
    }
    // The record holds the host address of the string, so line must not grow after this point: a
    // reallocation would leave the pointer dangling. The avoided area includes the terminating
    // zero.
    boot_params_set_cmd_line_ptr(&bp, reinterpret_cast<u64>(line.c_str()));
    g.avoided.push_back({reinterpret_cast<u64>(line.c_str()), reinterpret_cast<u64>(line.c_str()) + line.size() + 1});
    g.avoided.push_back({reinterpret_cast<u64>(&bp), reinterpret_cast<u64>(&bp) + 4096});

    // setup_data nodes, one of them perhaps pointing at data elsewhere.
    std::set<u64> node_pages;
    const int nodes = static_cast<int>(below(4));
    u64 link_phys = 0;
    for (int i = 0; i < nodes; ++i) {
      const bool indirect = below(3) == 0;
      const u32 len = indirect ? u32{sizeof(setup_indirect)} : static_cast<u32>(below(0x800));
      u64 phys;
      do {
        phys = (1 + below(12 * 1024)) * mib + below(16) * 0x100;
        if (below(2))  // the node ends on a slot boundary, or a byte either side
          phys = (phys + slot - 1) / slot * slot - sizeof(setup_data) - len + below(3) - 1;
      } while (!node_pages.insert(phys / mib).second || !node_pages.insert((phys + 0x2000) / mib).second);
      mem.add(phys & ~0xfffull, 0x2000);
      // Nodes may sit at any byte: written and linked through byte copies.
      const setup_data node{0, indirect ? SETUP_INDIRECT : SETUP_PCI, len};
      std::memcpy(mem.translate(phys, sizeof(node)), &node, sizeof(node));
      if (indirect) {
        const u64 data = edgy(below(12 * gib));
        const u64 data_len = edgy(below(128 * mib));
        const setup_indirect target{SETUP_PCI, 0, data_len, data};
        std::memcpy(mem.translate(phys + sizeof(setup_data), sizeof(target)), &target, sizeof(target));
        // The data an indirect node points at must be avoided as well as the node itself, which is
        // added next.
        g.avoided.push_back({data, sat_end(data, data_len)});
      }
      g.avoided.push_back({phys, phys + sizeof(setup_data) + len});
      // The header leads to the first node and each node to the one created after it. The last
      // keeps the next value 0 it was written with, which ends the list.
      if (link_phys == 0)
        bp.hdr.setup_data = phys;
      else
        std::memcpy(mem.translate(link_phys, sizeof(u64)), &phys, sizeof(phys));
      link_phys = phys;  // its next field is the header's first word
    }

    test::fake_cpu_with(true, false);
    const u64 r_phys = rng();
    const u64 r_virt = rng();
    // The physical choice draws first and the virtual one second. If no slot exists, the physical
    // draw is skipped and the virtual choice takes r_phys instead, as the empty branch below
    // expects.
    test::fake_cpu().rdrand_queue = {r_phys, r_virt};

    // The choice overwrites output, and the minimum has to be worked out from the value it had
    // before.
    const u64 default_output = output;
    u64 virt = kaslr_virt_base;
    kaslr_choose_addresses(&bp, input, 0, &output, g.needed, &virt);

    // The cap comes first, then the rounding up to a slot: a default of 814 MiB gives a minimum of
    // 512 MiB, one of 16 MiB stays at 16.
    g.minimum = (std::min<u64>(default_output, 512 * mib) + slot - 1) / slot * slot;
    ASSERT_EQ(phys_mem_limit, g.limit);
    ASSERT_LT(kaslr_slot_run_count, kaslr_max_slot_runs) << "generated maps stay below the run cap";
    const std::vector<u64> expected = brute_force_slots(g);

    std::vector<u64> drawn;
    // Going through all draws from 0 to slot_total - 1 lists every address the choice can produce.
    // Comparing that list with the model finds both forbidden places and unreachable ones.
    for (u64 r = 0; r < slot_total; ++r)
      drawn.push_back(kaslr_slot_address(r));
    std::vector<u64> sorted = drawn;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a slot reached twice";
    ASSERT_EQ(sorted, expected);

    const u64 virt_slots = (kaslr_virt_span - g.needed) / slot + 1;
    if (expected.empty()) {
      EXPECT_EQ(output, default_output);
      EXPECT_EQ(console.text(), std::string(warn_invalid) + warn_no_region);
      EXPECT_EQ(virt, kaslr_virt_base + draw_with(r_phys) % virt_slots * slot);
      continue;
    }
    ++with_slots;
    EXPECT_EQ(console.text(), "");
    // The draw modulo slot_total is the index of the slot, so this ties the address returned to
    // the table checked above.
    EXPECT_EQ(output, kaslr_slot_address(draw_with(r_phys) % slot_total));
    EXPECT_EQ(output % slot, 0u);
    EXPECT_GE(output, g.minimum);
    EXPECT_LE(output + g.needed, g.limit);
    EXPECT_EQ(virt, kaslr_virt_base + draw_with(r_virt) % virt_slots * slot);
  }
  // The generator must mostly produce maps with room, or the draw goes untested.
  EXPECT_GT(with_slots, runs / 2);
}

// The memory maps QEMU's firmware really hands over: the walk records exactly
// the slots the placement rules allow for the carried kernel proper, at or
// above the link address.
TEST_F(KaslrProperties, CapturedMapsGiveTheSlotsTheRulesAllow) {
  struct captured {
    const char *file;
    bool firmware_map;
  };
  for (const captured &c : {captured{"e820_pc_seabios.txt", false}, captured{"memmap_q35_ovmf.txt", true}}) {
    SCOPED_TRACE(c.file);
    test::kaslr_reset_state();
    test::fake_phys_mem mem;
    boot_params bp{};
    boot_params_ptr = &bp;
    generated_boot g;
    g.minimum = 16 * mib;
    g.needed = carried_needed;
    if (c.firmware_map) {
      const test::firmware_memory_map map = test::load_memory_map(c.file);
      const std::vector<u8> bytes = map.bytes();
      constexpr u64 map_phys = 0x7'0000'0000;  // above the captured RAM
      std::memcpy(mem.add(map_phys, bytes.size()), bytes.data(), bytes.size());
      bp.efi_info.efi_loader_signature = efi_loader_signature_64;
      bp.efi_info.efi_memdesc_size = map.desc_size;
      bp.efi_info.efi_memdesc_version = map.desc_version;
      bp.efi_info.efi_memmap_size = static_cast<u32>(bytes.size());
      efi_info_set_memmap(&bp.efi_info, map_phys);
      for (const efi_memory_desc_t &d : map.descs)
        if (d.type == EfiConventionalMemory)
          g.ram.push_back({d.phys_addr, d.phys_addr + d.num_pages * EFI_PAGE_SIZE});
    } else {
      const std::vector<boot_e820_entry> map = test::load_e820(c.file);
      for (const boot_e820_entry &e : map) {
        bp.e820_table[bp.e820_entries++] = e;
        if (e.type == E820_TYPE_RAM)
          g.ram.push_back({e.addr, e.addr + e.size});
      }
    }
    // The walk is called directly, without the choice around it, so no areas to avoid are set up
    // and the model's list of them stays empty.
    kaslr_walk_memory_map(&bp, g.minimum, g.needed);
    std::vector<u64> drawn;
    for (u64 r = 0; r < slot_total; ++r)
      drawn.push_back(kaslr_slot_address(r));
    std::sort(drawn.begin(), drawn.end());
    const std::vector<u64> expected = brute_force_slots(g);
    // Two empty lists would compare equal, so the model itself must find room first.
    EXPECT_FALSE(expected.empty()) << "512 MiB leave room for the kernel proper";
    EXPECT_EQ(drawn, expected);
  }
}

// ------------------------------------------------------------ random numbers

class KaslrRandom : public test::kaslr_test {
 protected:
  // The timer is created on the console's bus before the test body runs, and the reference lets
  // each test set its count and see how often it was read.
  KaslrRandom() : timer(console.bus.add_timer()) {}
  test::fake_i8254 &timer;
};

TEST_F(KaslrRandom, SourcesAreXoredIntoTheSameHash) {
  cpu_with(false, false);
  // A count of 0 changes nothing when xored in, so this is the hash of the record alone and the
  // reference for the checks below.
  const u64 baseline = kaslr_get_random_long("Physical");  // timer count 0
  EXPECT_EQ(timer.read_backs, 1u);

  cpu_with(true, false);
  test::fake_cpu().rdrand_queue.push_back(0);
  EXPECT_EQ(kaslr_get_random_long("Physical"), baseline);
  test::fake_cpu().rdrand_queue.push_back(0x5555);
  const u64 with_rdrand = kaslr_get_random_long("Physical");
  EXPECT_NE(with_rdrand, baseline);

  cpu_with(true, true);
  // Equal values from both sources cancel out, 0x5555 ^ 0x5555 = 0, which brings back the
  // baseline. It also shows that the purpose text has no influence.
  test::fake_cpu().rdrand_queue.push_back(0x5555);
  test::fake_cpu().rdtsc_queue.push_back(0x5555);
  EXPECT_EQ(kaslr_get_random_long("Virtual"), baseline);
  EXPECT_EQ(timer.read_backs, 1u) << "the timer is read only without both";

  cpu_with(false, false);
  timer.count = 0x5555;
  // The timer's 0x5555 must give the same number that 0x5555 from RDRAND gave, since every source
  // enters the hash at the same point.
  EXPECT_EQ(kaslr_get_random_long("EFI"), with_rdrand);
}

TEST_F(KaslrRandom, RdrandIsTriedTenTimes) {
  cpu_with(true, false);
  auto &cpu = test::fake_cpu();
  cpu.rdrand_queue.push_back(0x77);
  const u64 first_try = kaslr_get_random_long("Physical");
  // Nine failures followed by a success use up exactly the ten tries, so the value must still be
  // accepted and the timer left alone.
  for (int i = 0; i < 9; ++i)
    cpu.rdrand_queue.push_back(std::nullopt);
  cpu.rdrand_queue.push_back(0x77);
  cpu.rdrand_count = 0;
  EXPECT_EQ(kaslr_get_random_long("Physical"), first_try);
  EXPECT_EQ(cpu.rdrand_count, 10u);
  EXPECT_EQ(timer.read_backs, 0u);

  // Ten failures and no time-stamp counter: the timer is read.
  cpu.rdrand_count = 0;
  kaslr_get_random_long("Physical");
  EXPECT_EQ(cpu.rdrand_count, 10u);
  EXPECT_EQ(timer.read_backs, 1u);
}

TEST_F(KaslrRandom, TheRecordTakesPartInTheHash) {
  cpu_with(false, true);
  const u64 before = kaslr_get_random_long("Physical");
  // The test adds no memory range, so this entry is not in use. The result still has to change,
  // which shows that the hash covers more than the entries that are filled.
  bp.e820_table[127].type = 9;
  EXPECT_NE(kaslr_get_random_long("Physical"), before);
}

TEST_F(KaslrRandom, TheTimerIsReadAgainUntilItsCountIsLoaded) {
  cpu_with(false, false);
  timer.null_count_reads = 3;
  timer.count = 0x1234;
  kaslr_get_random_long("Physical");
  // Three reads report a count that is not loaded yet and the fourth delivers it, which makes four
  // read-backs.
  EXPECT_EQ(timer.read_backs, 4u);
  // One try is a command to port 0x43 and three reads from 0x40: the status, then the low and the
  // high byte of the count. Bit 6 of the status, 0x40, says that the count is not loaded yet, so
  // this first try has to be repeated.
  const std::vector<test::port_access> first = {
      {test::port_access::out8, 0x43, 0xC2}, {test::port_access::in8, 0x40, 0x40},
      {test::port_access::in8, 0x40, 0x34}, {test::port_access::in8, 0x40, 0x12}};
  EXPECT_EQ(std::vector<test::port_access>(console.bus.log.begin(), console.bus.log.begin() + 4), first);
}

TEST_F(KaslrRandom, AMissingTimerDoesNotHangTheBoot) {
  cpu_with(false, false);
  timer.never_loaded = true;
  kaslr_get_random_long("Physical");
  // A timer that never reports a loaded count is given up after 65536 tries, so the loop always
  // ends.
  EXPECT_EQ(timer.read_backs, 0x1'0000u);
}

TEST_F(KaslrRandom, WithoutPortAccessTheTimerIsLeftAlone) {
  cpu_with(false, false);
  const u64 baseline = kaslr_get_random_long("EFI");
  port_io_ops = {};  // the UEFI road never installs the table
  // Emptying the log first makes the last check cover only the call made without port access.
  console.bus.log.clear();
  EXPECT_EQ(kaslr_get_random_long("EFI"), baseline);  // a count of 0 either way
  EXPECT_TRUE(console.bus.log.empty());
}

}  // namespace
}  // namespace orvex
