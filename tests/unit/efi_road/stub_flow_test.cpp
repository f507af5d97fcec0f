// The main flow from the PE entry to the jump: what the kernel proper is
// handed, and every way the road ends early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/initrd.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/pe_entry.h"
#include "drivers/firmware/efi/stub/stub_entry.h"
#include "tests/support/carried_kernel.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_efi_protocols.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

// Status 15 with the error bit set is EFI_ACCESS_DENIED in the UEFI numbering. The "text
// protection" row injects it, and no other row uses it, so seeing it at Exit shows that the status
// of SetMemoryAttributes itself came through.
constexpr efi_status_t EFI_ACCESS_DENIED_FOR_TEST = efi_error_bit | 15;

using test::fake_efi_end;
using test::fake_efi_outcome;
using test::fake_efi_width;
using test::road_machine;

// Each test sets the options and any faults first, then calls boot() and reads what the road left
// behind in fw and road_machine(). The firmware width is the test parameter, so every expectation
// must hold for both widths or branch on is64().
class EfiStubFlow : public test::RoadTest {
 protected:
  // The firmware is handed a raw pointer, so the text is kept in options_ to stay alive until the
  // stub reads it. The size is in bytes and leaves out the terminator: u"nokaslr" is 7 characters,
  // so 14 is passed.
  void set_options(const std::u16string &text) {
    options_ = text;
    fw.set_load_options(options_.c_str(), static_cast<u32>(options_.size() * 2));
  }

  // Runs the PE entry inside the fake firmware and reports how the road ended. A jump to the
  // kernel or a call to Exit does not come back to the assignment, so pe_returned then keeps the
  // all-ones filler. Check for fake_efi_end::returned before trusting it.
  fake_efi_outcome boot() {
    const u64 handle = fw.image_handle();
    const u64 table = fw.system_table();
    static efi_status_t returned;
    returned = ~0ull;
    fake_efi_outcome out = fw.run([&] { returned = efi_pe_entry(reinterpret_cast<efi_handle_t>(handle), table); });
    pe_returned = returned;
    return out;
  }

  // The record is taken from the rsi value seen at the jump, not from the stub's own global, so
  // the tests look at what the kernel proper would get. It is meaningful once boot() has ended
  // with left.
  const boot_params *bp() const { return reinterpret_cast<const boot_params *>(road_machine().entry_rsi); }

  std::u16string options_;
  efi_status_t pe_returned = 0;
};

TEST_P(EfiStubFlow, HappyPathJumpsWithTheRecordInRsi) {
  set_options(u"console=ttyS0 root=/dev/vda");
  const fake_efi_outcome out = boot();
  ASSERT_EQ(out.end, fake_efi_end::left) << fw.console_text();
  const auto &m = road_machine();
  ASSERT_TRUE(m.entered);
  EXPECT_TRUE(m.boot_services_left_at_entry);
  EXPECT_EQ(fw.calls_after_exit(), 0);
  ASSERT_EQ(m.unpacks.size(), 1u);
  // Each unpack is recorded as a pair: first is the physical output address, second the virtual
  // offset.
  const u64 output = m.unpacks[0].first;
  EXPECT_EQ(m.entry_target, output + kernel_entry_offset);
  // The output must be 2 MiB aligned and no lower than 16 MiB. The slot itself is randomised here,
  // so the test states bounds rather than an address.
  EXPECT_EQ(output % 0x20'0000, 0u);
  EXPECT_GE(output, 0x100'0000u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(output), "KERNEL", 6), 0);
  EXPECT_EQ(m.sev_guest_state_calls, 1u);

  const boot_params *p = bp();
  EXPECT_EQ(p, boot_params_ptr);
  EXPECT_EQ(p->hdr.type_of_loader, 0x21);
  EXPECT_EQ(p->hdr.root_flags, 1);
  EXPECT_EQ(p->hdr.vid_mode, 0xFFFF);
  EXPECT_EQ(p->hdr.initrd_addr_max, 0x7FFF'FFFFu);
  // Neither nokaslr nor mem_encrypt=on was given, so the KASLR flag is set and xloadflags stays 0.
  // The tests for those options check the opposite values.
  EXPECT_EQ(p->hdr.loadflags, loadflags_kaslr);
  EXPECT_EQ(p->hdr.xloadflags, 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(boot_params_cmd_line_ptr(p)), "console=ttyS0 root=/dev/vda");
  EXPECT_EQ(p->efi_info.efi_loader_signature, is64() ? efi_loader_signature_64 : efi_loader_signature_32);
  EXPECT_EQ(efi_info_systab(&p->efi_info), fw.system_table());
  EXPECT_EQ(p->alt_mem_k, 0x8000u);
  EXPECT_GT(p->e820_entries, 0);
  // Whatever the firmware's state, the flow records one: unset is never handed on.
  EXPECT_NE(p->secure_boot, efi_secureboot_mode_unset);
  EXPECT_EQ(p->hdr.ramdisk_image, 0u);
  // 32-bit firmware hands out addresses below 4 GiB, so the whole output has to end there and the
  // high halves of the split pointers must be zero.
  if (!is64()) {
    EXPECT_LT(output + payload_output_size, 1ull << 32);
    EXPECT_EQ(p->ext_cmd_line_ptr, 0u);
    EXPECT_EQ(p->efi_info.efi_systab_hi, 0u);
  }

  // The kernel area is loader code; the record's page is loader data.
  bool area_is_code = false;
  // The area must still be allocated at the jump, starting exactly at the output address. Both its
  // type and its full size are compared, so an area of the right type but the wrong length fails
  // too.
  for (const auto &a : fw.outstanding())
    if (a.address == output)
      area_is_code = a.type == EfiLoaderCode && a.pages * EFI_PAGE_SIZE == test::carried_kernel_area;
  EXPECT_TRUE(area_is_code);
  // Output so far: nothing above the default level's threshold is an error.
  EXPECT_EQ(fw.console_text().find("ERROR"), std::string::npos) << fw.console_text();
}

// The unpacker's reported entry is moved by one page, so a jump that used a fixed
// kernel_entry_offset would miss it by 0x1000.
TEST_P(EfiStubFlow, TheJumpGoesWhereverTheUnpackerSaysTheEntryIs) {
  set_options(u"nokaslr");
  road_machine().entry_offset = kernel_entry_offset + 0x1000;  // a kernel whose entry lies a page further in
  ASSERT_EQ(boot().end, fake_efi_end::left) << fw.console_text();
  ASSERT_EQ(road_machine().unpacks.size(), 1u);
  EXPECT_EQ(road_machine().entry_target, road_machine().unpacks[0].first + kernel_entry_offset + 0x1000);
}

TEST_P(EfiStubFlow, NokaslrTakesTheFirstSlotAndTheLinkOffset) {
  set_options(u"nokaslr");
  ASSERT_EQ(boot().end, fake_efi_end::left) << fw.console_text();
  const auto &m = road_machine();
  ASSERT_EQ(m.unpacks.size(), 1u);
  // Without randomisation the virtual offset is the plain 16 MiB link offset.
  EXPECT_EQ(m.unpacks[0].second, 0x100'0000u);
  EXPECT_EQ(bp()->hdr.loadflags, 0);
  // The first 2 MiB-aligned slot at or above 16 MiB of the first conventional
  // range that can hold the area, in map order.
  u64 expected = 0;
  for (const auto &r : fw.regions()) {
    // The map is read after the boot, when the kernel's own area is no longer conventional memory.
    // The region that starts at the output is therefore let through as well, or the search would
    // pass over the right answer.
    if (r.type != EfiConventionalMemory && r.start != m.unpacks[0].first)
      continue;
    // Rounds up to 2 MiB, then raises the result to at least 16 MiB. A range starting at
    // 0x123'4000 gives 0x140'0000, and one starting at 0x10'0000 rounds to 0x20'0000 and is raised
    // to 0x100'0000.
    const u64 start = std::max<u64>((r.start + 0x1f'ffff) & ~0x1f'ffffull, 0x100'0000);
    if (start + test::carried_kernel_area <= r.start + r.pages * EFI_PAGE_SIZE) {
      expected = start;
      break;
    }
  }
  // If no range could hold the area, expected is still 0 and the comparison fails.
  EXPECT_EQ(m.unpacks[0].first, expected);
}

TEST_P(EfiStubFlow, MemOptionKeepsThePhysicalSlotButNotTheOffset) {
  set_options(u"mem=1G");
  ASSERT_EQ(boot().end, fake_efi_end::left);
  EXPECT_NE(fw.console_text().find("mem= detected on the kernel command line - disabling physical KASLR\n"),
            std::string::npos);
  // The flag stays set because mem= turns off the physical half alone; the virtual offset is still
  // chosen at random.
  EXPECT_EQ(bp()->hdr.loadflags, loadflags_kaslr);
  const u64 virt = road_machine().unpacks[0].second;
  EXPECT_EQ(virt % 0x20'0000, 0u);
  EXPECT_GE(virt, 0x100'0000u);
  // 0x100'0000 + 0x3f00'0000 is 1 GiB, so the bound says that the kernel, placed at this offset,
  // must end below 1 GiB. The exact value is random and is not checked.
  EXPECT_LT(virt, 0x100'0000u + 0x3f00'0000 - kernel_extent_size);
}

TEST_P(EfiStubFlow, MemEncryptOnSetsXloadflagsBit7) {
  set_options(u"mem_encrypt=on");
  ASSERT_EQ(boot().end, fake_efi_end::left);
  EXPECT_EQ(bp()->hdr.xloadflags, xlf_mem_encryption);
}

TEST_P(EfiStubFlow, BadSystemTableSignatureReturnsWithoutTouchingIt) {
  // The signature is the first 64-bit word of the table header. One flipped bit is enough to make
  // the table unusable.
  auto *sig = reinterpret_cast<u64 *>(fw.system_table());
  *sig ^= 1;
  const fake_efi_outcome out = boot();
  EXPECT_EQ(out.end, fake_efi_end::returned);
  EXPECT_EQ(pe_returned, EFI_INVALID_PARAMETER);
  // An empty log means that no service was called, neither for a message nor for Exit. The status
  // goes back through the plain return of the PE entry instead.
  EXPECT_TRUE(fw.log().empty());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiStubFlow, HandoverWithBadSignatureHalts) {
  static boot_params record;
  auto *sig = reinterpret_cast<u64 *>(fw.system_table());
  *sig ^= 1;
  const u64 handle = fw.image_handle();
  const u64 table = fw.system_table();
  const fake_efi_outcome out =
      fw.run([&] { efi_stub_entry(reinterpret_cast<efi_handle_t>(handle), table, &record); });
  // The handover entry has no caller to return a status to, so the same bad table ends in a halt,
  // which the fake reports as left with the value road_halted.
  EXPECT_EQ(out.end, fake_efi_end::left);
  EXPECT_EQ(out.value, test::road_halted);
  // The record's address is stored even on this path, so that step comes before the halt.
  EXPECT_EQ(boot_params_ptr, &record);
  EXPECT_TRUE(fw.log().empty());
}

// One row per way the road ends before the jump: what fails, what is printed
// (the whole console text), what Exit is given.
struct failure_row {
  const char *name;
  // Called on a fresh firmware before the entry runs. Anything it creates must outlive the call,
  // because the stub uses it later.
  std::function<void(test::fake_efi &)> arrange;
  // Only the row's own lines belong here. The test appends the common line itself for every row
  // but the three early ones.
  const char *printed;
  // Written in the 64-bit form; test::exit_form converts it to what Exit receives in the width
  // under test.
  efi_status_t exit_status;
};

const char common[] = "EFI stub: ERROR: efi_stub_entry() failed!\n";

std::vector<failure_row> failure_rows() {
  using test::fake_efi;
  // The rows follow the order of the flow, and the numbers passed to fail_call count calls along
  // it. AllocatePages 1 is the boot_params page, AllocatePool 1 the command line and AllocatePool
  // 2 the option parser. A new allocation early in the stub shifts these numbers, and a row would
  // then fail the wrong step.
  return {
      {"loaded image",
       [](fake_efi &fw) { fw.fail_call("HandleProtocol", 1, EFI_UNSUPPORTED); },
       "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n", EFI_UNSUPPORTED},
      {"boot_params page", [](fake_efi &fw) { fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES); }, "",
       EFI_OUT_OF_RESOURCES},
      {"command line pool", [](fake_efi &fw) { fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES); }, "",
       EFI_OUT_OF_RESOURCES},
      {"paging-depth area",
       [](fake_efi &fw) {
         // CPUID leaf 0 announces leaf 7, and bit 16 of ECX in leaf 7 reports five-level paging.
         // With it the second AllocatePages is the paging-depth area; without it the second is the
         // kernel area, as the "kernel area" row relies on.
         test::fake_cpu().set_cpuid(0, 0, {7, 0, 0, 0});
         test::fake_cpu().set_cpuid(7, 0, {0, 0, 1u << 16, 0});
         fw.fail_call("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
       },
       "EFI stub: ERROR: efi_setup_5level_paging() failed!\n", EFI_OUT_OF_RESOURCES},
      {"option parsing", [](fake_efi &fw) { fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to parse options\n", EFI_OUT_OF_RESOURCES},
      {"kernel area", [](fake_efi &fw) { fw.fail_call("AllocatePages", 2, EFI_NOT_FOUND); },
       "EFI stub: ERROR: Failed to decompress kernel\n", EFI_NOT_FOUND},
      {"inflation", [](fake_efi &) { road_machine().fail_with = "read error"; },
       "EFI stub: WARNING: Decompression failed: read error\nEFI stub: ERROR: Failed to decompress kernel\n",
       EFI_LOAD_ERROR},
      {"text protection",
       [](fake_efi &fw) {
         // The protocol has to exist while the stub runs, after arrange() has returned, hence the
         // static storage. An instance left from the other width's run is dropped before a new one
         // is made for this firmware.
         static std::optional<test::fake_efi_memory_attribute> memattr;
         memattr.reset();
         memattr.emplace(fw);
         fw.fail_call("SetMemoryAttributes", 1, EFI_ACCESS_DENIED_FOR_TEST);
       },
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\nEFI stub: ERROR: Failed to decompress kernel\n",
       EFI_ACCESS_DENIED_FOR_TEST},
      {"initial RAM disk",
       [](fake_efi &fw) {
         static std::optional<test::fake_efi_load_file2> lf2;
         lf2.reset();
         lf2.emplace(fw, &efi_initrd_media_device_path, sizeof efi_initrd_media_device_path, std::vector<u8>{1, 2});
         // The stub does not pass the provider's device error on: it reports a load error, status
         // 1 with the error bit, printed as 0x8000000000000001. The text is the same in both
         // widths although the Exit status is converted.
         lf2->probe_status = EFI_DEVICE_ERROR;
       },
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n", EFI_LOAD_ERROR},
      {"exit_boot", [](fake_efi &fw) { fw.fail_call("ExitBootServices", 1, EFI_DEVICE_ERROR); },
       "EFI stub: ERROR: exit_boot() failed!\n", EFI_DEVICE_ERROR},
  };
}

// Does not derive from RoadTest, because each row needs its own firmware: call counters, injected
// faults and outstanding allocations must not carry over from one row to the next.
class EfiStubFailures : public testing::TestWithParam<fake_efi_width> {};

TEST_P(EfiStubFailures, EveryRowPrintsItsMessageAndExitsWithItsStatus) {
  for (const failure_row &row : failure_rows()) {
    SCOPED_TRACE(row.name);
    // 32-bit firmware never switches the paging depth, so it prepares nothing.
    if (GetParam() == fake_efi_width::ia32 && std::string(row.name) == "paging-depth area")
      continue;
    // The stub keeps state in globals such as boot_params_ptr, and a road that ends in Exit leaves
    // them as they were. Resetting here and after the row keeps one failure from leaking into the
    // next.
    test::reset_stub_globals();
    test::fake_efi_config config;
    config.width = GetParam();
    config.low_size = 256ull << 20;
    test::fake_efi fw(config);
    static const char16_t options[] = u"root=/dev/vda";
    // Drops the two-byte terminator, the same convention as set_options: 13 characters, 26 bytes.
    fw.set_load_options(options, sizeof options - 2);
    row.arrange(fw);
    const u64 handle = fw.image_handle();
    const u64 table = fw.system_table();
    const fake_efi_outcome out = fw.run([&] { efi_pe_entry(reinterpret_cast<efi_handle_t>(handle), table); });
    ASSERT_EQ(out.end, fake_efi_end::exited) << fw.console_text();
    const bool is64 = GetParam() == fake_efi_width::x64;
    EXPECT_EQ(out.exit_status, test::exit_form(is64, row.exit_status));
    // The early rows end without the common message.
    const bool early = std::string(row.name) == "loaded image" || std::string(row.name) == "boot_params page" ||
                       std::string(row.name) == "command line pool";
    // The whole console text is compared, so an extra or repeated message fails the row as surely
    // as a missing one.
    EXPECT_EQ(fw.console_text(), std::string(row.printed) + (early ? "" : common));
    EXPECT_FALSE(fw.boot_services_exited());
    EXPECT_FALSE(road_machine().entered);
    if (std::string(row.name) == "inflation") {
      // The kernel area goes back; nothing else is undone.
      for (const auto &a : fw.outstanding())
        EXPECT_NE(a.type, EfiLoaderCode);
    }
    // Protection fails after the kernel has been unpacked, and on this path the area stays
    // allocated, unlike after a failed inflation.
    if (std::string(row.name) == "text protection") {
      bool kept = false;
      for (const auto &a : fw.outstanding())
        kept |= a.type == EfiLoaderCode;
      EXPECT_TRUE(kept);
    }
    if (std::string(row.name) == "command line pool") {
      EXPECT_EQ(fw.outstanding_pages(), 0u) << "the boot_params page is given back";
    }
    test::reset_stub_globals();
  }
}

TEST_P(EfiStubFlow, StaleMapKeyIsRetriedOnceWithTheSameBuffer) {
  set_options(u"nokaslr");
  // A firmware event changes the map just before the first ExitBootServices.
  fw.hook_call("ExitBootServices", 1, [this] {
    // Allocating a page changes the memory map, so the key the stub is about to pass no longer
    // matches and the firmware refuses it by its own check, not by an injected status.
    u64 page = 0;
    fw.allocate_pages(AllocateAnyPages, EfiBootServicesData, 1, &page);
  });
  ASSERT_EQ(boot().end, fake_efi_end::left) << fw.console_text();
  const auto &log = fw.log();
  size_t first = 0;
  while (first < log.size() && log[first].service != "ExitBootServices")
    first++;
  // The entries at first + 1 and first + 2 are read below, so the log must reach that far.
  ASSERT_LT(first + 2, log.size());
  EXPECT_EQ(log[first].status, EFI_INVALID_PARAMETER);
  // The new map directly follows the refusal, with no AllocatePool between them: the stub reads
  // into the buffer it already has.
  EXPECT_EQ(log[first + 1].service, "GetMemoryMap");
  EXPECT_EQ(log[first + 2].service, "ExitBootServices");
  EXPECT_EQ(log[first + 2].status, EFI_SUCCESS);
  EXPECT_EQ(fw.calls("ExitBootServices"), 2);
  // efi_info describes the map that was read again, in the same buffer.
  const efi_info &ei = bp()->efi_info;
  // efi_info points at the descriptors, which follow an efi_memmap_buffer header in the same
  // allocation. Stepping back by the header's size reaches the key and size that the stub
  // recorded.
  const auto *map = reinterpret_cast<const efi_memmap_buffer *>(efi_info_memmap(&ei) - sizeof(efi_memmap_buffer));
  EXPECT_EQ(map->map_key, fw.map_key());
  EXPECT_EQ(ei.efi_memmap_size, map->map_size);
}

TEST_P(EfiStubFlow, SecondStaleKeyEndsTheRoad) {
  set_options(u"nokaslr");
  fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  fw.fail_call("ExitBootServices", 2, EFI_INVALID_PARAMETER);
  const fake_efi_outcome out = boot();
  ASSERT_EQ(out.end, fake_efi_end::exited);
  EXPECT_EQ(out.exit_status, test::exit_form(is64(), EFI_INVALID_PARAMETER));
  // Exactly two calls: a second refusal ends the road instead of starting another round.
  EXPECT_EQ(fw.calls("ExitBootServices"), 2);
  EXPECT_NE(fw.console_text().find("ERROR: exit_boot() failed!"), std::string::npos);
}

TEST_P(EfiStubFlow, HandoverKeepsTheLoadersRecord) {
  static boot_params record;
  static char cmdline[] = "from the loader";
  // The record is static and the test runs once per width, so whatever the previous run wrote must
  // be cleared first.
  std::memset(&record, 0, sizeof record);
  boot_params_set_cmd_line_ptr(&record, reinterpret_cast<uintptr_t>(cmdline));
  record.secure_boot = 3;
  boot_params_set_ramdisk_image(&record, 0x1234'5000);
  boot_params_set_ramdisk_size(&record, 0x6000);
  record.hdr.initrd_addr_max = 0x7fff'ffff;
  record.screen_info.orig_video_isVGA = 0x23;
  record.screen_info.lfb_base = 0xfd00'0000;
  const u64 handle = fw.image_handle();
  const u64 table = fw.system_table();
  const fake_efi_outcome out =
      fw.run([&] { efi_stub_entry(reinterpret_cast<efi_handle_t>(handle), table, &record); });
  ASSERT_EQ(out.end, fake_efi_end::left) << fw.console_text();
  EXPECT_EQ(road_machine().entry_rsi, reinterpret_cast<uintptr_t>(&record));
  EXPECT_EQ(record.secure_boot, 3);
  EXPECT_EQ(boot_params_ramdisk_image(&record), 0x1234'5000u);
  EXPECT_EQ(boot_params_ramdisk_size(&record), 0x6000u);
  // The screen information is the exception to keeping the loader's values: both fields set above
  // must come out as zero.
  EXPECT_EQ(record.screen_info.orig_video_isVGA, 0);
  EXPECT_EQ(record.screen_info.lfb_base, 0u);
  EXPECT_STREQ(reinterpret_cast<const char *>(boot_params_cmd_line_ptr(&record)), "from the loader");
  EXPECT_EQ(record.alt_mem_k, 0x8000u);
}

TEST_P(EfiStubFlow, RamDiskFromTheProviderReachesTheRecord) {
  set_options(u"nokaslr");
  std::vector<u8> data(10000);
  // The multiplier is odd, so the bytes take 256 different values before repeating and a shifted
  // copy would not match. 10000 is no multiple of the page size, so a size rounded up to whole
  // pages would fail as well.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<u8>(i * 7);
  test::fake_efi_load_file2 lf2(fw, &efi_initrd_media_device_path, sizeof efi_initrd_media_device_path, data);
  ASSERT_EQ(boot().end, fake_efi_end::left) << fw.console_text();
  const boot_params *p = bp();
  ASSERT_EQ(boot_params_ramdisk_size(p), data.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(boot_params_ramdisk_image(p)), data.data(), data.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiStubFlow, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(Widths, EfiStubFailures, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
