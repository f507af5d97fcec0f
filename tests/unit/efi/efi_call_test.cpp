// The call layer: argument slots for 32-bit firmware, status widening, and
// the same service reached through both table layouts.
#include "drivers/firmware/efi/stub/efi_call.h"

#include <gtest/gtest.h>

#include "orvex/efi/file_loading.h"
#include "orvex/efi/measurement.h"
#include "tests/support/fake_efi.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_efi_config;
using test::fake_efi_width;

using free_pages_fn = efi_status_t(EFIAPI *)(efi_physical_addr_t, efi_uintn_t);
using get_map_fn = decltype(efi_boot_services_64_t::get_memory_map);
using handle_protocol_fn = decltype(efi_boot_services_64_t::handle_protocol);

// The address is a 64-bit type, so it fills slots 0 and 1, low half first: 0x1'2345'6789 becomes
// 0x2345'6789 and 0x1. The page count is a UINTN and takes a single slot although the host passes
// 64 bits, so two arguments make three slots.
TEST(EfiCallSlots, SixtyFourBitValueTakesTwoSlotsLowFirst) {
  const efi_slots_32 s = efi_prototype<free_pages_fn>::marshal(0x1'2345'6789ull, 3ul);
  ASSERT_EQ(s.count, 3);
  EXPECT_EQ(s.slot[0], 0x2345'6789u);
  EXPECT_EQ(s.slot[1], 0x1u);
  EXPECT_EQ(s.slot[2], 3u);
}

// Pointers handed to 32-bit firmware must lie below 4 GiB: statics do here.
TEST(EfiCallSlots, UintnAndPointerOutputsLoseTheirHighHalfOnly) {
  static efi_uintn_t size, key, desc_size;
  static u32 version;
  // marshal edits the caller's variables in place. 32-bit firmware writes only the low four bytes
  // of a UINTN, so a high half left alone would survive the call: 0xdead'beef'0000'0040 must
  // already read 0x40 here, with no firmware call made.
  size = 0xdead'beef'0000'0040;
  key = 0xffff'ffff'ffff'ffff;
  desc_size = 0x1234'5678'0000'0030;
  version = 0xaaaa'aaaa;
  const efi_slots_32 s =
      efi_prototype<get_map_fn>::marshal(&size, nullptr, &key, &desc_size, &version);
  ASSERT_EQ(s.count, 5);
  EXPECT_EQ(size, 0x40u);
  EXPECT_EQ(key, 0xffff'ffffu);
  EXPECT_EQ(desc_size, 0x30u);
  EXPECT_EQ(version, 0xaaaa'aaaau);  // a u32 output is written whole
  EXPECT_EQ(s.slot[0], static_cast<u32>(reinterpret_cast<uintptr_t>(&size)));
  // A null pointer argument still occupies its slot, as zero, so the arguments after it keep their
  // positions.
  EXPECT_EQ(s.slot[1], 0u);

  static void *interface;
  static efi_guid_t guid;
  // A pointer output is as wide as a UINTN on the firmware side, so it is trimmed the same way:
  // 0x1111'2222'3333'4444 keeps 0x3333'4444.
  interface = reinterpret_cast<void *>(0x1111'2222'3333'4444);
  efi_prototype<handle_protocol_fn>::marshal(nullptr, &guid, &interface);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(interface), 0x3333'4444u);
}

// EFI_PHYSICAL_ADDRESS is 64 bits wide on both kinds of firmware, so the type pointed to decides
// whether to trim. Clearing the high half here would turn the ceiling 0x1'0000'0fff into 0xfff.
TEST(EfiCallSlots, PhysicalAddressInOutKeepsItsHighHalf) {
  using allocate_fn = decltype(efi_boot_services_64_t::allocate_pages);
  static efi_physical_addr_t ceiling;
  ceiling = 0x1'0000'0fffull;
  efi_prototype<allocate_fn>::marshal(AllocateMaxAddress, EfiLoaderData, 1ul, &ceiling);
  EXPECT_EQ(ceiling, 0x1'0000'0fffull);
}

// Widening clears bit 31 and sets bit 63, so 0x8000'0005 becomes 0x8000'0000'0000'0005. A value
// without bit 31, such as the warning 0x4, passes unchanged.
TEST(EfiCallStatus, ErrorBitMovesFrom31To63) {
  struct {
    u64 raw;
    efi_status_t wide;
  } cases[] = {
      {0x8000'0005, EFI_BUFFER_TOO_SMALL},
      {0x8000'0009, EFI_OUT_OF_RESOURCES},
      {0x4, 0x4},
      {0, EFI_SUCCESS},
      {0xffff'ffff'8000'0001, EFI_LOAD_ERROR},  // the thunk's high half is undefined
  };
  for (const auto &c : cases)
    EXPECT_EQ(efi_widen_status_32(c.raw), c.wide) << std::hex << c.raw;
  // Folding is the reverse step, for statuses handed to 32-bit firmware: 0x8000'0000'0000'0001
  // becomes 0x8000'0001.
  EXPECT_EQ(efi_fold_status_32(EFI_LOAD_ERROR), 0x8000'0001u);
  EXPECT_EQ(efi_fold_status_32(4), 4u);
}

// The parameter is the firmware width. Each test builds its own fake from GetParam(), so the same
// stub calls run against both table layouts.
class EfiCallWidth : public testing::TestWithParam<fake_efi_width> {};

// GetMemoryMap through the real layer: the fake writes 4-byte outputs on
// IA-32, so the stub's 64-bit variables must hold exactly what it wrote.
TEST_P(EfiCallWidth, BootServiceOutputsArriveWhole) {
  fake_efi fw(fake_efi_config{.width = GetParam()});
  fw.run([&] {
    // Garbage above bit 31 is what 32-bit firmware never sees nor writes.
    const u64 junk = efi_is_64bit() ? 0 : 0xdead'beef'0000'0000;
    // size is read by the firmware as well as written. On IA-32 its low half is zero, so either
    // width sees an empty buffer and must answer EFI_BUFFER_TOO_SMALL.
    efi_uintn_t size = junk;
    efi_uintn_t key = 0xdead'beef'dead'beef;
    // Pure output, seeded in both halves: the exact 48 expected below appears only if the high
    // half is cleared on IA-32 and overwritten on x64.
    efi_uintn_t desc_size = 0xdead'beef'dead'beef;
    u32 version = 0;
    EXPECT_EQ(efi_bs_call(get_memory_map, &size, nullptr, &key, &desc_size, &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, fw.regions().size() * 48);
    EXPECT_EQ(desc_size, 48u);
    EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);

    const u64 ceiling = fw.low_base() + (8ull << 20);
    // address goes in as the highest acceptable byte and comes back as the base of the allocation.
    efi_physical_addr_t address = ceiling;
    ASSERT_EQ(efi_bs_call(allocate_pages, AllocateMaxAddress, EfiLoaderData, 2ul, &address),
              EFI_SUCCESS);
    // The ceiling is inclusive, so the end of the two pages, one past their last byte, may equal
    // ceiling + 1.
    EXPECT_LE(address + 2 * EFI_PAGE_SIZE, ceiling + 1);
    EXPECT_EQ(efi_bs_call(free_pages, address, 2ul), EFI_SUCCESS);
    // The first call already released these pages, so the fake no longer knows them. The count of
    // outstanding pages checked after the run relies on that first call.
    EXPECT_EQ(efi_bs_call(free_pages, address, 2ul), EFI_NOT_FOUND);
  });
  EXPECT_EQ(fw.outstanding_pages(), 0u);
}

TEST_P(EfiCallWidth, ProtocolMemberGetsItsProtocolFirst) {
  fake_efi fw(fake_efi_config{.width = GetParam()});
  fw.run([&] {
    void *interface = reinterpret_cast<void *>(0xdead'beef'dead'beef);
    ASSERT_EQ(efi_bs_call(handle_protocol, efi_pointer(fw.image_handle()),
                          &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface),
              EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(interface), fw.loaded_image());
    const efi_char16_t text[] = {'h', 'i', 0};
    const u64 con_out = efi_table_attr(efi_system_table, efi_system_table, con_out);
    EXPECT_EQ(con_out, fw.con_out());
    // Only the text is passed here. efi_call_proto puts con_out in front as the member's first
    // argument, whereas efi_bs_call passes just what is written.
    EXPECT_EQ(efi_call_proto(efi_simple_text_output_protocol, con_out, output_string, text),
              EFI_SUCCESS);
  });
  EXPECT_EQ(fw.console_text(), "hi");
}

TEST_P(EfiCallWidth, FailuresComeBackInTheirSixtyFourBitForm) {
  fake_efi fw(fake_efi_config{.width = GetParam()});
  // On IA-32 this failure can only travel as 0x8000'0009, so the comparison below holds only if
  // the call layer widens it.
  fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  fw.run([&] {
    void *buffer = nullptr;
    EXPECT_EQ(efi_bs_call(allocate_pool, EfiLoaderData, 16ul, &buffer), EFI_OUT_OF_RESOURCES);
  });
}

TEST_P(EfiCallWidth, RuntimeVariablesRoundTrip) {
  fake_efi fw(fake_efi_config{.width = GetParam()});
  static const efi_guid_t vendor = efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa0d, 0x00e0'9803'2b8c);
  fw.run([&] {
    const efi_char16_t name[] = {'S', 'B', 0};
    const u8 value[3] = {1, 2, 3};
    EXPECT_EQ(efi_rt_call(set_variable, name, &vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 3ul, value),
              EFI_SUCCESS);
    u8 out[8] = {};
    u32 attributes = 0;
    // Both widths start with room for one byte; on IA-32 the 0x7777'7777 above it must be dropped.
    // The value has three bytes, so the first read fails and stores 3 in size, which the second
    // read then uses as is.
    efi_uintn_t size = efi_is_64bit() ? 1 : 0x7777'7777'0000'0001;
    EXPECT_EQ(efi_rt_call(get_variable, name, &vendor, &attributes, &size, out),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(efi_rt_call(get_variable, name, &vendor, &attributes, &size, out), EFI_SUCCESS);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    EXPECT_EQ(out[2], 3);
    // Setting a variable with no attributes and no data deletes it, which the read below confirms.
    EXPECT_EQ(efi_rt_call(set_variable, name, &vendor, 0u, 0ul, nullptr), EFI_SUCCESS);
    EXPECT_EQ(efi_rt_call(get_variable, name, &vendor, nullptr, &size, out), EFI_NOT_FOUND);
  });
}

// Protocols of a test's own making: one whose member returns a pointer, one
// whose call fills all eight 32-bit slots.
struct seen_call {
  // Filled in by the two functions below while the body runs and checked once run has returned.
  u64 self, flags, data, length, event;
  std::u16string text;
} seen;

void *EFIAPI text_to_path(const efi_char16_t *text) {
  // seen outlives a single test, so text from the run at the other width has to go before
  // appending.
  seen.text.clear();
  while (*text)
    seen.text.push_back(*text++);
  // The value fits in 32 bits, so IA-32 firmware can return it whole and both widths expect the
  // same pointer.
  return reinterpret_cast<void *>(0x7654'3210);
}

// In 32-bit slots self and event take one each and the three 64-bit values two each: 1 + 2 + 2 + 2
// + 1 = 8.
efi_status_t EFIAPI hash_log_extend(void *self, efi_u64_t flags, efi_physical_addr_t data,
                                    efi_u64_t length, void *event) {
  seen.self = reinterpret_cast<uintptr_t>(self);
  seen.flags = flags;
  seen.data = data;
  seen.length = length;
  seen.event = reinterpret_cast<uintptr_t>(event);
  return EFI_DEVICE_ERROR;
}

TEST_P(EfiCallWidth, PointerResultsAndAllEightSlots) {
  fake_efi fw(fake_efi_config{.width = GetParam()});
  u64 text_protocol;
  u64 tcg2;
  // The tables differ in member width: the 64-bit layout holds real function pointers, the 32-bit
  // one holds u32 values, so there the host functions are reached through fw.entry.
  if (fw.is_64bit()) {
    auto *p = static_cast<efi_device_path_from_text_protocol_64_t *>(
        fw.firmware_alloc(sizeof(efi_device_path_from_text_protocol_64_t)));
    p->convert_text_to_device_path = text_to_path;
    auto *t =
        static_cast<efi_tcg2_protocol_64_t *>(fw.firmware_alloc(sizeof(efi_tcg2_protocol_64_t)));
    t->hash_log_extend_event = hash_log_extend;
    text_protocol = reinterpret_cast<uintptr_t>(p);
    tcg2 = reinterpret_cast<uintptr_t>(t);
  } else {
    auto *p = static_cast<efi_device_path_from_text_protocol_32_t *>(
        fw.firmware_alloc(sizeof(efi_device_path_from_text_protocol_32_t)));
    p->convert_text_to_device_path = static_cast<u32>(fw.entry<text_to_path>());
    auto *t =
        static_cast<efi_tcg2_protocol_32_t *>(fw.firmware_alloc(sizeof(efi_tcg2_protocol_32_t)));
    t->hash_log_extend_event = static_cast<u32>(fw.entry<hash_log_extend>());
    text_protocol = reinterpret_cast<uintptr_t>(p);
    tcg2 = reinterpret_cast<uintptr_t>(t);
  }
  fw.run([&] {
    const efi_char16_t text[] = {'V', 'e', 'n', 0};
    // Unlike efi_call_proto, efi_call_table does not add the protocol as first argument;
    // text_to_path takes the text alone.
    void *path = efi_call_table(efi_device_path_from_text_protocol, text_protocol,
                                convert_text_to_device_path, text);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(path), 0x7654'3210u);
    // An IA-32 physical address stays below 4 GiB here, while flags and length have bits in both
    // halves at either width, so swapped or lost slots would show.
    const u64 data = fw.is_64bit() ? 0x1'2345'6789 : 0x2345'6789;
    EXPECT_EQ(
        efi_call_proto(efi_tcg2_protocol, tcg2, hash_log_extend_event, 0x8000'0000'0000'0001ull,
                       data, 0xffff'0000'1111ull, efi_pointer(0x3000)),
        EFI_DEVICE_ERROR);
  });
  EXPECT_EQ(seen.text, u"Ven");
  EXPECT_EQ(seen.self, tcg2);
  EXPECT_EQ(seen.flags, 0x8000'0000'0000'0001u);
  EXPECT_EQ(seen.data, fw.is_64bit() ? 0x1'2345'6789u : 0x2345'6789u);
  EXPECT_EQ(seen.length, 0xffff'0000'1111u);
  EXPECT_EQ(seen.event, 0x3000u);
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiCallWidth,
                         testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         [](const auto &info) {
                           // The returned string becomes the suffix of the test name, so a failure
                           // tells which width broke.
                           return info.param == fake_efi_width::x64 ? "x64" : "ia32";
                         });

}  // namespace
}  // namespace orvex
