// Configuration-table lookup and pages below a ceiling, in both widths.
#include "drivers/firmware/efi/stub/memory.h"

#include <gtest/gtest.h>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "tests/support/fake_efi.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_efi_config;
using test::fake_efi_width;

// Checks configuration-table lookup and the page helpers against a fake firmware whose width is
// the test parameter. Lookup tests add entries through fw and compare the pointers that
// efi_find_config_table returns. Page tests call the helpers inside fw.run, then read the fake's
// call log, because the rounding and limits show up in the arguments that reach AllocatePages and
// FreePages.
constexpr efi_guid_t guid_a = efi_guid(0x11111111, 0x2222, 0x3333, 0x4444, 0x5555'6666'7777);
// Differs from guid_a in its last digit alone, so a lookup that compared only part of the GUID
// would confuse the two.
constexpr efi_guid_t guid_b = efi_guid(0x11111111, 0x2222, 0x3333, 0x4444, 0x5555'6666'7778);

class EfiMemoryWidth : public testing::TestWithParam<fake_efi_width> {
 protected:
  fake_efi fw{fake_efi_config{.width = GetParam()}};
  bool wide() const { return GetParam() == fake_efi_width::x64; }
};

TEST_P(EfiMemoryWidth, ConfigTableFirstMatchWins) {
  EXPECT_EQ(efi_find_config_table(guid_a), nullptr);  // empty table
  fw.add_config_table(guid_b, 0x1000);
  fw.add_config_table(guid_a, 0x8000'0000);  // zero-extended, never sign-extended
  // A duplicate with another address: the lookup below must still return the earlier entry.
  fw.add_config_table(guid_a, 0x3000);
  EXPECT_EQ(efi_find_config_table(guid_a), reinterpret_cast<void *>(0x8000'0000));
  EXPECT_EQ(efi_find_config_table(guid_b), reinterpret_cast<void *>(0x1000));
  EXPECT_EQ(efi_find_config_table(efi_guid(0, 0, 0, 0, 0)), nullptr);
}

// Entries of the wrong width would put guid_b's bytes at the wrong place.
TEST_P(EfiMemoryWidth, ConfigTableEntriesAreReadAtTheFirmwaresStride) {
  for (u32 i = 0; i < 5; i++)
    fw.add_config_table(efi_guid(i, 0, 0, 0, 0), 0x100 * (i + 1));
  for (u32 i = 0; i < 5; i++)
    EXPECT_EQ(efi_find_config_table(efi_guid(i, 0, 0, 0, 0)),
              reinterpret_cast<void *>(0x100 * (i + 1)));
}

TEST_P(EfiMemoryWidth, PagesBelowACeiling) {
  const u64 top = fw.low_base() + (16ull << 20);
  // The expected ceiling is the last byte of the last whole page that ends at or below max. With
  // max = top + 0x234 the page at top does not fit, which leaves top - 1; top + 0xfff already ends
  // a page and stays. Sizes round up, so 0x1001 bytes need 2 pages. With no limit, ia32 still gets
  // 0xffff'ffff.
  struct {
    u64 size;
    u64 max;
    u64 pages;
    u64 ceiling;  // as handed to AllocatePages
  } cases[] = {
      {1, top + 0x234, 1, top - 1},
      {0x1001, top + 0xfff, 2, top + 0xfff},
      {0x2000, top - 1, 2, top - 1},
      {1, ~0ull, 1, wide() ? ~0ull : 0xffff'ffffull},
  };
  for (const auto &c : cases) {
    // Drops the previous case's calls, so that exactly one AllocatePages is expected below.
    fw.clear_log();
    static u64 address;
    address = 0;
    fw.run([&] { ASSERT_EQ(efi_allocate_pages_below(c.size, &address, c.max), EFI_SUCCESS); });
    const auto calls = fw.calls_of("AllocatePages");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], AllocateMaxAddress);
    EXPECT_EQ(calls[0].args[1], EfiLoaderData);
    EXPECT_EQ(calls[0].args[2], c.pages);
    EXPECT_EQ(calls[0].args[3], c.ceiling) << std::hex << c.max;
    EXPECT_EQ(address & 0xfff, 0u);
    // Tests the last byte of the block, not its start: two pages at address end at address +
    // 0x1fff.
    EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.ceiling);
    if (!wide()) {
      EXPECT_LT(address, 1ull << 32);
    }
  }
}

TEST_P(EfiMemoryWidth, NoRoomLeavesTheResultAlone) {
  static u64 address;
  address = 0x5a5a;
  fw.run(
      [&] { EXPECT_EQ(efi_allocate_pages_below(1, &address, 0x10'0000), EFI_OUT_OF_RESOURCES); });
  // 0x10'0000 is the first byte of a page that does not fit, so the request ends one byte lower.
  EXPECT_EQ(fw.calls_of("AllocatePages").at(0).args[3], 0xf'ffffu);
  EXPECT_EQ(address, 0x5a5au);
}

// A ceiling inside the first page would round to all ones, "no limit".
TEST_P(EfiMemoryWidth, CeilingBelowTheFirstPageIsRefusedWithoutAsking) {
  static u64 address;
  address = 0x5a5a;
  fw.run([&] {
    for (u64 max : {0x0ull, 0x800ull, 0xffeull})
      EXPECT_EQ(efi_allocate_pages_below(1, &address, max), EFI_OUT_OF_RESOURCES) << max;
    // Exactly one page fits below 0xfff; the firmware is asked for it.
    efi_allocate_pages_below(1, &address, 0xfff);
  });
  // One logged call for four requests shows that the three low ceilings were refused before
  // reaching the firmware.
  const auto calls = fw.calls_of("AllocatePages");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[3], 0xfffu);
  EXPECT_EQ(address, 0x5a5au);
}

TEST_P(EfiMemoryWidth, FreePagesRoundsUpAndSkipsEmpty) {
  static u64 address;
  fw.run([&] {
    // Allocating and freeing with the same byte size must round to the same 2 pages, or
    // outstanding_pages() would not return to 0.
    ASSERT_EQ(efi_allocate_pages_below(0x1001, &address, ~0ull), EFI_SUCCESS);
    efi_free_pages(0, address);
    EXPECT_EQ(fw.calls("FreePages"), 0);
    efi_free_pages(0x1001, address);
  });
  const auto calls = fw.calls_of("FreePages");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], address);
  EXPECT_EQ(calls[0].args[1], 2u);
  EXPECT_EQ(calls[0].status, EFI_SUCCESS);
  EXPECT_EQ(fw.outstanding_pages(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiMemoryWidth,
                         testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         [](const auto &info) {
                           return info.param == fake_efi_width::x64 ? "x64" : "ia32";
                         });

}  // namespace
}  // namespace orvex
