// Randomness and placement: the slot allocator over crafted memory maps, the
// virtual offset, the options and firmware that switch physical
// randomisation off, and the seed table handed to the kernel proper.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/placement.h"
#include "drivers/firmware/efi/stub/random.h"
#include "tests/support/fake_efi_protocols.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_rng;
using test::fake_efi_width;

constexpr u64 mib = 1ull << 20;

// Runs the slot allocator against the fake firmware's memory map. Tests narrow the search through
// the min and max bounds, which makes the set of possible slots small enough to work out by hand.
class EfiRandomSlot : public test::RoadTest {
 protected:
  // The conventional range the fake starts with (after its own area).
  u64 base() const {
    // Takes the first conventional region that starts below 4 GiB. A result of 0 means there was
    // none, and callers do not check for it.
    for (const auto &r : fw.regions())
      if (r.type == EfiConventionalMemory && r.start < (1ull << 32))
        return r.start;
    return 0;
  }

  // The status starts as EFI_UNSUPPORTED so that a run which ends before the allocator returns
  // cannot pass for success. The static result is cleared on each call, and the caller's copy is
  // written after the run. The default bounds leave out the first 16 MiB and set no ceiling.
  efi_status_t slot(u64 size, u32 seed, u64 *addr, u64 min = 0x100'0000, u64 max = ~0ull) {
    static u64 out;
    out = 0;
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_alloc_random_slot(size, 2 * mib, &out, seed, EfiLoaderCode, min, max); });
    *addr = out;
    return status;
  }

  // A window in the middle of the low range: the bounds leave out the rest,
  // and the firmware's own pool blocks come from the top.
  u64 window() const { return ((base() + 2 * mib - 1) & ~(2 * mib - 1)) + 32 * mib; }
};

// The seed acts as a fraction of 2^32 that is scaled by the number of slots. With four slots
// 0x3fff'ffff * 4 >> 32 is 0, the slot at +2 MiB, and 0x4000'0000 * 4 >> 32 is 1, the slot at +4
// MiB. The largest seed gives 3, the last slot at +8 MiB, where 8 MiB still end exactly at the
// bound.
TEST_P(EfiRandomSlot, SeedPicksUniformlyAmongAlignedSlots) {
  const u64 start = window();
  const u64 min = start + 0x1000;  // unaligned: the first slot is the next 2 MiB
  // The upper bound is inclusive, hence the - 1.
  const u64 max = start + 16 * mib - 1;
  u64 addr = 0;
  // [start + 4 KiB, start + 16 MiB) holds 8 MiB at +2, +4, +6 and +8 MiB.
  const std::pair<u32, u64> rows[] = {{0, 2}, {0x3fff'ffff, 2}, {0x4000'0000, 4}, {0x8000'0000, 6}, {0xffff'ffff, 8}};
  for (const auto &[seed, at] : rows) {
    ASSERT_EQ(slot(8 * mib, seed, &addr, min, max), EFI_SUCCESS);
    EXPECT_EQ(addr, start + at * mib) << std::hex << seed;
    // Gives the slot back so that the next seed chooses among the same four.
    fw.free_pages(addr, 8 * mib / EFI_PAGE_SIZE);
  }
  // The allocator picks the address itself and then asks the firmware for exactly that one, so the
  // last page request must be of the fixed-address kind.
  const auto pages = fw.calls_of("AllocatePages");
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.back().args[0], AllocateAddress);
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u) << "the map copy is freed";
}

// Ordinary memory offers slots both below and above the reliable range. Seeds from the bottom, the
// first quarter and the top of the scale must still all land inside those 32 MiB.
TEST_P(EfiRandomSlot, MoreReliableMemoryWinsWhenItHasASlot) {
  const u64 b = window();
  fw.set_region(b + 64 * mib, 32 * mib / EFI_PAGE_SIZE, EfiConventionalMemory, EFI_MEMORY_MORE_RELIABLE);
  for (u32 seed : {0u, 0x4000'0000u, 0xffff'ffffu}) {
    u64 addr = 0;
    ASSERT_EQ(slot(8 * mib, seed, &addr), EFI_SUCCESS);
    EXPECT_GE(addr, b + 64 * mib);
    EXPECT_LE(addr + 8 * mib, b + 96 * mib);
    fw.free_pages(addr, 8 * mib / EFI_PAGE_SIZE);
  }
}

// The bounds match the special-purpose region exactly, so no other memory can satisfy the request.
// With the option set the region counts as usable, and seed 0 takes its first slot, which is start
// itself. The option is a stub global that the fixture resets afterwards.
TEST_P(EfiRandomSlot, SpecificPurposeMemoryOnlyWithNosoftreserve) {
  const u64 start = window();
  fw.set_region(start, 16 * mib / EFI_PAGE_SIZE, EfiConventionalMemory, EFI_MEMORY_SP);
  u64 addr = 0;
  EXPECT_EQ(slot(8 * mib, 0, &addr, start, start + 16 * mib - 1), EFI_OUT_OF_RESOURCES);
  efi_opt_nosoftreserve = 1;
  ASSERT_EQ(slot(8 * mib, 0, &addr, start, start + 16 * mib - 1), EFI_SUCCESS);
  EXPECT_EQ(addr, start);
}

// 17 MiB cannot fit in a window of 16 MiB. That has to be found from the map, before any page
// request reaches the firmware.
TEST_P(EfiRandomSlot, NoRoomInTheWindowIsOutOfResources) {
  const u64 start = window();
  u64 addr = 0;
  EXPECT_EQ(slot(17 * mib, 0, &addr, start, start + 16 * mib - 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.calls("AllocatePages"), 0);
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

// The largest seed asks for the last slot. The 64-bit case has no ceiling and ends up in the high
// range; the 32-bit case passes 4 GiB - 1 as the bound, so the whole 8 MiB must end below 4 GiB.
TEST_P(EfiRandomSlot, On32BitFirmwareNothingLandsAbove4GiB) {
  u64 addr = 0;
  ASSERT_EQ(slot(8 * mib, 0xffff'ffff, &addr, 0x100'0000, is64() ? ~0ull : 0xffff'ffffull), EFI_SUCCESS);
  if (is64())
    EXPECT_GE(addr, fw.high_base()) << "the last slot lies in the high range";
  else
    EXPECT_LT(addr + 8 * mib, 1ull << 32);
}

// EFI_SUCCESS is the injected fault: a first query for the map's size normally answers that the
// buffer is too small. The allocator must turn the unexpected success into EFI_LOAD_ERROR and not
// hand it on as its own result.
TEST_P(EfiRandomSlot, FailedMapReadIsReported) {
  fw.fail_call("GetMemoryMap", 1, EFI_SUCCESS);
  u64 addr = 0;
  EXPECT_EQ(slot(8 * mib, 0, &addr), EFI_LOAD_ERROR);
}

// The placement functions tested here work on plain arguments and need no firmware, so this is a
// TEST and not run per width.
TEST(EfiPlacement, VirtualOffsetStaysInTheWindowOn2MiB) {
  const u64 extent = 0x363'0000;
  EXPECT_EQ(efi_virtual_offset(0, extent), 0x100'0000u);
  EXPECT_EQ(efi_virtual_offset(0xffff'ffffull, extent), 0x100'0000u) << "the low half does not count";
  const u64 top = efi_virtual_offset(~0ull, extent);
  EXPECT_EQ(top % (2 * mib), 0u);
  EXPECT_LT(top, 0x100'0000u + 0x3f00'0000u - extent);
  EXPECT_GE(top, 0x100'0000u + 0x3f00'0000u - extent - 2 * mib);
  // The top half of the seed scales the free range. The range is 0x3f00'0000 - 0x363'0000 =
  // 0x3b9d'0000, half of it is 0x1dce'8000, and adding the 0x100'0000 base gives 0x1ece'8000.
  // Rounded down to 2 MiB that is 0x1ec0'0000.
  EXPECT_EQ(efi_virtual_offset(0x8000'0000'0000'0000ull, extent),
            (0x100'0000u + (0x3f00'0000u - extent) / 2) & ~(2 * mib - 1));
}

TEST(EfiPlacement, BlockingOptionsCountOnlyAtTheirFirstOccurrence) {
  struct row {
    const char *cmdline;
    const char *found;
  };
  // Each option is searched for once, and its first hit counts only at the start of a word. In
  // "xmem=1G mem=2G" the first "mem=" sits inside "xmem=", so the later one is not considered. The
  // last row shows that "mem=" is tried before "memmap=", whatever their order on the command
  // line. A tab separates words as a space does.
  const row rows[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"mem=1G", "mem="},
      {"quiet\tmem=1G", "mem="},
      {"xmem=1G mem=2G", nullptr},
      {"xmem=1G memmap=2G$4G", "memmap="},
      {"hugepages=4", "hugepages="},
      {"root=/dev/vda memmap=1G", "memmap="},
      {"memmap=1G mem=2G", "mem="},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.cmdline ? r.cmdline : "(null)");
    // The result is the bare option name, such as "mem=", and not a pointer into the command line;
    // the string comparison below would fail on a trailing value.
    const char *found = efi_find_kaslr_blocking_option(r.cmdline);
    if (r.found == nullptr)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_STREQ(found, r.found);
  }
}

TEST_P(EfiRandomSlot, OldAmiFirmwareVetoesPhysicalRandomisation) {
  struct row {
    const char16_t *vendor;
    u32 revision;
    bool old;
  };
  // Both conditions must hold: the vendor string equals the name in full, and the revision is at
  // most 0x2'0000. The third row has an older revision but a longer name, so a prefix match would
  // get it wrong.
  const row rows[] = {{u"American Megatrends", 0x2'0000, true},
                      {u"American Megatrends", 0x2'0001, false},
                      {u"American Megatrends Inc.", 0x1'0000, false},
                      {u"Orvex test firmware", 0x1'0000, false}};
  for (const row &r : rows) {
    std::u16string v(r.vendor);
    // The string goes into memory from the fake firmware because the 32-bit system table has room
    // for just a 32-bit pointer to it. The size counts the terminating zero.
    auto *text = static_cast<char16_t *>(fw.firmware_alloc((v.size() + 1) * 2));
    std::memcpy(text, v.c_str(), (v.size() + 1) * 2);
    // Both widths of the system table begin with this header, so the revision can be set before
    // the width matters. The vendor pointer sits in width-specific layouts and needs the branch
    // below.
    auto *hdr = reinterpret_cast<efi_table_hdr_t *>(fw.system_table());
    hdr->revision = r.revision;
    if (is64())
      reinterpret_cast<efi_system_table_64_t *>(fw.system_table())->fw_vendor = reinterpret_cast<uintptr_t>(text);
    else
      reinterpret_cast<efi_system_table_32_t *>(fw.system_table())->fw_vendor =
          static_cast<u32>(reinterpret_cast<uintptr_t>(text));
    // Starts as the wrong answer, so a run that does not reach the assignment fails the check.
    bool old = !r.old;
    fw.run([&] { old = efi_is_old_ami_firmware(); });
    EXPECT_EQ(old, r.old);
  }
}

class EfiRandomSeed : public test::RoadTest {
 protected:
  efi_status_t install() {
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_install_random_seed(); });
    return status;
  }

  // Finds the seed table by GUID in the configuration tables and returns a pointer to the
  // firmware's own block, not a copy. It is null when no such table is installed.
  const orvex_efi_random_seed *table() const {
    for (const auto &e : fw.config_tables())
      if (std::memcmp(&e.guid, &ORVEX_EFI_RANDOM_SEED_GUID, 16) == 0)
        return reinterpret_cast<const orvex_efi_random_seed *>(e.table);
    return nullptr;
  }

  // Gives an empty vector when there is no table, so a test that cares about the difference from
  // an empty table checks table() as well.
  std::vector<u8> bits() const {
    const auto *t = table();
    return t == nullptr ? std::vector<u8>{} : std::vector<u8>(t->bits, t->bits + t->size);
  }

  void set_seed_variable(std::vector<u8> data) {
    fw.set_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, 7, data);
  }

  // An earlier stage's table, in firmware pool.
  orvex_efi_random_seed *earlier(u32 size, u8 fill) {
    void *block = nullptr;
    // The block is a 4-byte size field followed directly by the seed bytes.
    fw.allocate_pool(EfiACPIReclaimMemory, 4 + size, &block);
    auto *t = static_cast<orvex_efi_random_seed *>(block);
    t->size = size;
    std::memset(t->bits, fill, size);
    fw.add_config_table(ORVEX_EFI_RANDOM_SEED_GUID, reinterpret_cast<uintptr_t>(t));
    return t;
  }

  // Builds the same rising sequence that the fake RNG hands out from 1, so tests can state the
  // expected seed as counting(1, 32).
  static std::vector<u8> counting(u8 from, size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
      v[i] = static_cast<u8>(from + i);
    return v;
  }
};

TEST_P(EfiRandomSeed, NothingToGiveMeansNoTableAndNoMessage) {
  EXPECT_EQ(install(), EFI_NOT_FOUND);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiRandomSeed, RngBytesComeFromTheRawAlgorithm) {
  fake_efi_rng rng(fw);
  ASSERT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(bits(), counting(1, 32));
  EXPECT_EQ(rng.asked_raw, std::vector<bool>{true});
}

// asked_raw keeps one entry per request in order: the raw algorithm first, then the default one
// after the refusal.
TEST_P(EfiRandomSeed, RefusedRawFallsBackToTheDefaultAlgorithm) {
  fake_efi_rng rng(fw);
  rng.refuse_raw = true;
  ASSERT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(bits(), counting(1, 32));
  EXPECT_EQ(rng.asked_raw, (std::vector<bool>{true, false}));
}

TEST_P(EfiRandomSeed, VariableIsAppendedAndDeleted) {
  fake_efi_rng rng(fw);
  set_seed_variable(counting(0x80, 16));
  ASSERT_EQ(install(), EFI_SUCCESS);
  // The RNG's 32 bytes come first and the variable's 16 follow, 48 in all.
  std::vector<u8> expected = counting(1, 32);
  const auto var = counting(0x80, 16);
  expected.insert(expected.end(), var.begin(), var.end());
  EXPECT_EQ(bits(), expected);
  EXPECT_FALSE(fw.get_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, nullptr, nullptr));
}

// A seed that stays in the variable would be there for the next boot too, so its bytes must not be
// used now. There is no RNG here either, which leaves nothing to install, and the status of the
// failed deletion is returned.
TEST_P(EfiRandomSeed, VariableThatCannotBeDeletedContributesNothing) {
  set_seed_variable(counting(0x80, 16));
  fw.fail_call("SetVariable", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(install(), EFI_DEVICE_ERROR);
  EXPECT_EQ(table(), nullptr);
  EXPECT_TRUE(fw.get_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, nullptr, nullptr));
  EXPECT_EQ(fw.console_text(),
            "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

// 512 bytes is the largest earlier seed that is still merged. The new table holds 32 + 512 = 544
// bytes, with the fresh ones in front.
TEST_P(EfiRandomSeed, EarlierTableOf512IsMergedAndFreed) {
  fake_efi_rng rng(fw);
  orvex_efi_random_seed *old = earlier(512, 0x5a);
  const u64 pool_before = fw.outstanding_pool_blocks();
  ASSERT_EQ(install(), EFI_SUCCESS);
  std::vector<u8> expected = counting(1, 32);
  expected.insert(expected.end(), 512, 0x5a);
  EXPECT_EQ(bits(), expected);
  EXPECT_NE(table(), old);
  EXPECT_EQ(fw.outstanding_pool_blocks(), pool_before) << "one new block, the old one freed";
}

TEST_P(EfiRandomSeed, EarlierTableOf513IsNeitherMergedNorFreed) {
  fake_efi_rng rng(fw);
  orvex_efi_random_seed *old = earlier(513, 0x5a);
  ASSERT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(bits(), counting(1, 32));
  // Reading through the old pointer is valid here because a table of this size is not freed. In
  // the 512-byte case above it would be a use after free.
  EXPECT_EQ(old->size, 513u);
  EXPECT_EQ(old->bits[0], 0x5a) << "left alone, only replaced in the configuration table";
}

TEST_P(EfiRandomSeed, AllocationFailureKeepsTheEarlierSeed) {
  fake_efi_rng rng(fw);
  orvex_efi_random_seed *old = earlier(16, 0x11);
  // Armed after earlier() has made its own allocation, so the block that fails is the one for the
  // new table.
  fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(table(), old);
  EXPECT_EQ(fw.console_text(),
            "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n"
            "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

TEST_P(EfiRandomSeed, RngFillIsTheDefaultAlgorithm) {
  static u64 seed;
  seed = 0;
  // The status starts as success so that the expected EFI_NOT_FOUND has to come from the call
  // itself.
  efi_status_t status = EFI_SUCCESS;
  fw.run([&] { status = efi_rng_fill(sizeof seed, &seed); });
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(seed, 0u);
  fake_efi_rng rng(fw);
  fw.run([&] { status = efi_rng_fill(sizeof seed, &seed); });
  EXPECT_EQ(status, EFI_SUCCESS);
  // The fake's bytes 1 to 8 read as a little-endian u64, so the first byte ends up lowest.
  EXPECT_EQ(seed, 0x0807'0605'0403'0201u);
  EXPECT_EQ(rng.asked_raw, std::vector<bool>{false});
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiRandomSlot, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(Widths, EfiRandomSeed, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
