// The initial RAM disk: the LoadFile2 provider (measured), "initrd=" files
// (not measured), the published table, and what is left allocated or open
// on every road; and the measurement record itself.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/initrd.h"
#include "drivers/firmware/efi/stub/load_options.h"
#include "drivers/firmware/efi/stub/measure.h"
#include "drivers/firmware/efi/stub/options.h"
#include "tests/support/fake_efi_protocols.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_file_system;
using test::fake_efi_load_file2;
using test::fake_efi_measurement;
using test::fake_efi_width;

// Byte i is seed + 31 * i modulo 256, so seed 3 gives 3, 34, 65. Since 31 is odd, the values
// repeat only after 256 bytes, and data shifted by fewer bytes compares unequal.
std::vector<u8> pattern(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<u8>(seed + i * 31);
  return v;
}

class EfiInitrd : public test::RoadTest {
 protected:
  // The firmware is handed a pointer into options_, so the text is copied there first and stays
  // valid after the argument is gone. The size counts bytes without the terminator: u"initrd=a"
  // has 8 characters and passes 16.
  void set_options(const std::u16string &text) {
    options_ = text;
    fw.set_load_options(options_.c_str(), static_cast<u32>(options_.size() * 2));
  }

  // Runs the whole load with no effective hard limit (~0) and a soft one just below 2 GiB. The
  // status starts as EFI_UNSUPPORTED so that a body that never ran cannot pass for success. table_
  // is refreshed on failure too, so no result of an earlier load lingers.
  efi_status_t load(bool with_image = true, u64 soft = 0x7fff'ffff) {
    static orvex_efi_initrd *table;
    table = nullptr;
    const void *image = with_image ? reinterpret_cast<const void *>(fw.loaded_image()) : nullptr;
    efi_status_t status = EFI_UNSUPPORTED;
    fw.run([&] { status = efi_load_and_publish_initrd(image, soft, ~0ull, &table); });
    table_ = table;
    return status;
  }

  // Copies the bytes out of the published range so that tests compare contents, not addresses. A
  // missing table and a table of size 0 both give an empty vector; tests that must tell them apart
  // look at table_ itself.
  std::vector<u8> published() const {
    if (table_ == nullptr)
      return {};
    const u8 *p = reinterpret_cast<const u8 *>(table_->base);
    return std::vector<u8>(p, p + table_->size);
  }

  // The first entry with the GUID decides, and it must also point at the table that load()
  // returned; a matching GUID over another address counts as not installed.
  bool table_installed() const {
    for (const auto &e : fw.config_tables())
      if (std::memcmp(&e.guid, &ORVEX_EFI_INITRD_MEDIA_GUID, 16) == 0)
        return e.table == reinterpret_cast<uintptr_t>(table_);
    return false;
  }

  std::optional<fake_efi_load_file2> provider(std::vector<u8> data) {
    std::optional<fake_efi_load_file2> p;
    p.emplace(fw, &efi_initrd_media_device_path, sizeof efi_initrd_media_device_path, std::move(data));
    return p;
  }

  // Owns the UTF-16 buffer the firmware points into; changing it without set_options() would leave
  // the firmware with a stale pointer or size.
  std::u16string options_;
  // Null when the last load published nothing, which several tests expect together with
  // EFI_SUCCESS.
  orvex_efi_initrd *table_ = nullptr;
};

TEST_P(EfiInitrd, ProviderDataIsPublishedAndMeasured) {
  const auto data = pattern(5000, 3);
  fake_efi_load_file2 lf2(fw, &efi_initrd_media_device_path, sizeof efi_initrd_media_device_path, data);
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  set_options(u"initrd=other.img");  // the provider wins
  fake_efi_file_system fs(fw);
  fs.files["other.img"] = pattern(10, 1);
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(published(), data);
  EXPECT_TRUE(table_installed());
  EXPECT_TRUE(fs.opened.empty());
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n"
            "EFI stub: Measured initrd data into PCR 9\n");
  // One event covers all 5000 bytes at the table's own base, so the data is measured where the
  // kernel will find it and not in a temporary copy.
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].data, table_->base);
  EXPECT_EQ(tpm.events[0].length, 5000u);
  EXPECT_EQ(tpm.events[0].flags, 0u);
  // Hard limit only: the provider's pages may lie anywhere.
  const auto pages = fw.calls_of("AllocatePages");
  ASSERT_EQ(pages.size(), 1u);
}

TEST_P(EfiInitrd, MeasurementRecordsAreTaggedEvents) {
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  static u8 data[64];
  efi_status_t s0 = 0, s1 = 0;
  fw.run([&] {
    s0 = efi_measure_tagged_data(reinterpret_cast<uintptr_t>(data), sizeof data, efi_measured_event_initrd);
    s1 = efi_measure_tagged_data(reinterpret_cast<uintptr_t>(data), 3, efi_measured_event_load_options);
  });
  ASSERT_EQ(s0, EFI_SUCCESS);
  ASSERT_EQ(s1, EFI_SUCCESS);
  ASSERT_EQ(tpm.events.size(), 2u);
  const std::vector<u8> expected0 = {39, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xEC, 0x22, 0x3B, 0x8F,
                                     13, 0, 0, 0, 'O', 'r', 'v', 'e', 'x', ' ', 'i', 'n', 'i', 't', 'r', 'd', 0};
  // The whole record is compared, so a change to its text or to any number before it shows up
  // here. The second record is checked by its size and by index 18, where it has 0xED and this one
  // 0xEC; other tests use that byte to tell the two events apart.
  EXPECT_EQ(tpm.events[0].record, expected0);
  EXPECT_EQ(tpm.events[1].record.size(), 52u);
  EXPECT_EQ(tpm.events[1].record[18], 0xED);
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u) << "the records are freed";
}

TEST_P(EfiInitrd, RawLoadOptionsAreMeasuredBeforeUnwrapping) {
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  set_options(u"root=/dev/vda quiet");
  static int length;
  fw.run([&] { efi_load_options_to_cmdline(reinterpret_cast<const void *>(fw.loaded_image()), &length); });
  ASSERT_EQ(tpm.events.size(), 1u);
  // Nineteen characters make 38 bytes. The length and the comparison with the UTF-16 original show
  // that the text is measured as the firmware holds it, before any conversion to a command line.
  EXPECT_EQ(tpm.events[0].length, options_.size() * 2);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(tpm.events[0].data), options_.c_str(), options_.size() * 2), 0);
  EXPECT_EQ(tpm.events[0].record[18], 0xED) << "the load-options event";

  fw.set_load_options(nullptr, 0);
  fw.run([&] { efi_load_options_to_cmdline(reinterpret_cast<const void *>(fw.loaded_image()), &length); });
  EXPECT_EQ(tpm.events.size(), 1u) << "empty options are not measured";
}

TEST_P(EfiInitrd, ConfidentialComputingProtocolMapsTheRegister) {
  // Only this protocol is present, so the measurement has to reach it without a TCG2 one to lean
  // on.
  fake_efi_measurement cc(fw, fake_efi_measurement::kind::cc);
  cc.mr_bias = 3;
  static u8 data[8];
  efi_status_t s = 0;
  fw.run([&] { s = efi_measure_tagged_data(reinterpret_cast<uintptr_t>(data), 8, efi_measured_event_initrd); });
  ASSERT_EQ(s, EFI_SUCCESS);
  ASSERT_EQ(cc.events.size(), 1u);
  EXPECT_EQ(cc.events[0].record[10], 12) << "register 9 + 3 where TCG2 puts the PCR";
}

TEST_P(EfiInitrd, MeasurementWithoutProtocolsIsSilentAndFailuresWarn) {
  static u8 data[8];
  efi_status_t s = 0;
  fw.run([&] { s = efi_measure_tagged_data(reinterpret_cast<uintptr_t>(data), 8, efi_measured_event_initrd); });
  // A machine without a measuring protocol is an ordinary case: the caller learns of it from the
  // status, and the user sees no message.
  EXPECT_EQ(s, EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_text(), "");

  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  fw.fail_call("HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  fw.run([&] { s = efi_measure_tagged_data(reinterpret_cast<uintptr_t>(data), 8, efi_measured_event_load_options); });
  EXPECT_EQ(s, EFI_DEVICE_ERROR);
  // This text is expected on both firmware widths, so a 32-bit error status has to be widened to
  // its 64-bit form, with the error bit at the top, before it is printed.
  EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\n");
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

TEST_P(EfiInitrd, NoinitrdIgnoresEvenAProvider) {
  auto lf2 = provider(pattern(100, 1));
  efi_opt_noinitrd = 1;
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(table_, nullptr);
  // The option is honoured before the provider is asked anything, even its size.
  EXPECT_EQ(fw.calls("LoadFile"), 0);
}

TEST_P(EfiInitrd, MisbehavingProviderFailsWithoutFallbackAndFreesWhatItAllocated) {
  auto lf2 = provider(pattern(9000, 1));
  set_options(u"initrd=a");
  fake_efi_file_system fs(fw);
  fs.files["a"] = pattern(10, 1);
  // The second LoadFile fails after the firmware rewrote the size: the
  // three pages go back whole.
  lf2->reported_load_size = 100;
  lf2->load_status = EFI_DEVICE_ERROR;
  // The provider's EFI_DEVICE_ERROR comes back as EFI_LOAD_ERROR. A provider that exists but fails
  // ends the load; the file named in the options is not tried in its place.
  EXPECT_EQ(load(), EFI_LOAD_ERROR);
  // The 9000 bytes took three pages. Freeing by the rewritten size of 100 would return one page
  // and leave two behind.
  EXPECT_EQ(fw.outstanding_pages(), 0u);
  EXPECT_TRUE(fs.opened.empty());
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n");
}

TEST_P(EfiInitrd, ProviderAllocationFailureIsNotSentToTheFiles) {
  auto lf2 = provider(pattern(9000, 1));
  set_options(u"initrd=a");
  fake_efi_file_system fs(fw);
  fs.files["a"] = pattern(10, 1);
  // AllocatePages answers EFI_NOT_FOUND when no pages fit below the ceiling.
  fw.fail_call("AllocatePages", 1, EFI_NOT_FOUND);
  // EFI_NOT_FOUND is also how firmware says that no such device path exists, which would send the
  // load on to the files. Coming from the allocation it must be returned as it is.
  EXPECT_EQ(load(), EFI_NOT_FOUND);
  EXPECT_TRUE(fs.opened.empty());
}

TEST_P(EfiInitrd, EmptyProviderDataIsPublishedButNotMeasured) {
  // The probe asks for room, the load then reports nothing.
  auto lf2 = provider(pattern(100, 1));
  lf2->reported_load_size = 0;
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  ASSERT_EQ(load(), EFI_SUCCESS);
  // An empty answer from a provider still yields a table, of size 0, whereas files that add up to
  // nothing yield no table at all.
  ASSERT_NE(table_, nullptr);
  EXPECT_EQ(table_->size, 0u);
  EXPECT_TRUE(tpm.events.empty());
}

TEST_P(EfiInitrd, TableInstallationFailureUndoesTheRamDisk) {
  auto lf2 = provider(pattern(100, 1));
  fw.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  // Installation comes after the data is in memory, so its failure has to give back both the pages
  // and the pool memory before the firmware's status is returned.
  EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.outstanding_pages(), 0u);
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

TEST_P(EfiInitrd, HandoverWithoutProviderHasNoRamDisk) {
  // A null image offers no load options to search for file names, so with no provider there is
  // nothing to load, and that is a success.
  ASSERT_EQ(load(false), EFI_SUCCESS);
  EXPECT_EQ(table_, nullptr);
}

TEST_P(EfiInitrd, FilesLoadBackToBackInOptionOrder) {
  fake_efi_file_system fs(fw);
  fs.files["EFI\\a.img"] = pattern(3000, 1);
  fs.files["b.img"] = pattern(5000, 2);
  // Leading separators are dropped, however many, and forward slashes become backslashes:
  // /EFI/a.img opens EFI\a.img. The match needs no word boundary, so xinitrd= names a file as
  // well.
  set_options(u"root=x initrd=/EFI/a.img quiet xinitrd=\\\\b.img");
  ASSERT_EQ(load(), EFI_SUCCESS);
  std::vector<u8> expected = fs.files["EFI\\a.img"];
  // The second file starts right at byte 3000, with no padding to a page or any other boundary.
  expected.insert(expected.end(), fs.files["b.img"].begin(), fs.files["b.img"].end());
  EXPECT_EQ(published(), expected);
  EXPECT_EQ(fs.opened, (std::vector<std::string>{"EFI\\a.img", "b.img"}));
  EXPECT_EQ(fs.open_handles(), 0);
  EXPECT_NE(fw.console_text().find("Loaded initrd from command line option\n"), std::string::npos);
  // Below the soft limit while memory there suffices.
  EXPECT_LT(table_->base + table_->size, 0x8000'0000u);
  // Growing from 3000 to 8000 bytes crosses a page: a new allocation, the
  // old one given back.
  EXPECT_EQ(fw.calls("AllocatePages"), 2);
  EXPECT_EQ(fw.calls("FreePages"), 1);
}

TEST_P(EfiInitrd, StayingInsideTheLastPageDoesNotReallocate) {
  fake_efi_file_system fs(fw);
  fs.files["a"] = pattern(100, 1);
  fs.files["b"] = pattern(200, 2);
  fs.files["empty"] = {};
  set_options(u"initrd=a initrd=empty initrd=b");
  ASSERT_EQ(load(), EFI_SUCCESS);
  // The totals run 100, 100, 300 and stay within one 4096-byte page, so the first allocation
  // serves all three. The empty file adds nothing and does not stop the ones after it.
  EXPECT_EQ(table_->size, 300u);
  EXPECT_EQ(fw.calls("AllocatePages"), 1);
  EXPECT_EQ(fw.calls("FreePages"), 0);
}

TEST_P(EfiInitrd, OnlyEmptyFilesOrNoNameMeanNoRamDisk) {
  fake_efi_file_system fs(fw);
  fs.files["empty"] = {};
  set_options(u"initrd=empty initrd=");
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(table_, nullptr);
  EXPECT_EQ(fw.outstanding_pages(), 0u);
  // The option without a name is skipped before any open, while the empty file is opened and then
  // found to hold nothing.
  EXPECT_EQ(fs.opened, (std::vector<std::string>{"empty"}));
}

TEST_P(EfiInitrd, ReadsInChunksUnlessNochunk) {
  fake_efi_file_system fs(fw);
  fs.files["big"] = pattern(0x25'0000, 5);
  set_options(u"initrd=big");
  ASSERT_EQ(load(), EFI_SUCCESS);
  // These are the sizes asked for: 0x250000 is two chunks of 1 MiB and a rest of 0x50000.
  EXPECT_EQ(fs.read_sizes, (std::vector<u64>{0x10'0000, 0x10'0000, 0x5'0000}));
  EXPECT_EQ(published(), fs.files["big"]);
}

TEST_P(EfiInitrd, NochunkReadsTheRestAtOnceAndShortReadsContinue) {
  fake_efi_file_system fs(fw);
  fs.files["big"] = pattern(0x25'0000, 5);
  fs.read_limit = 0x20'0000;
  efi_opt_nochunk = 1;
  set_options(u"initrd=big");
  ASSERT_EQ(load(), EFI_SUCCESS);
  // The first request is for everything, but the volume delivers only 0x200000, so the loop asks
  // again for the remaining 0x50000.
  EXPECT_EQ(fs.read_sizes, (std::vector<u64>{0x25'0000, 0x5'0000}));
  EXPECT_EQ(published(), fs.files["big"]);
}

// Each failure releases what it opened and the whole allocation.
TEST_P(EfiInitrd, FileFailuresPrintAndLeaveNothingBehind) {
  struct row {
    const char *name;
    const char *service;
    int nth;
    const char *printed;
  };
  // The second call is the one made for file b, so file a is already in memory and has to be
  // released. The allocation row relies on the sizes: 5000 bytes fit in two pages, 10000 need a
  // third, which forces a second AllocatePages.
  const row rows[] = {
      {"open", "Open", 2, "EFI stub: ERROR: Failed to open file: b\n"},
      {"info", "GetInfo", 2, "EFI stub: ERROR: Failed to get file info\n"},
      {"alloc", "AllocatePages", 2, "EFI stub: ERROR: Failed to allocate memory for files\n"},
      {"read", "Read", 2, "EFI stub: ERROR: Failed to read file\n"},
      {"volume", "OpenVolume", 1, "EFI stub: ERROR: Failed to open volume\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_console();
    fake_efi_file_system fs(fw);
    fs.files["a"] = pattern(5000, 1);
    fs.files["b"] = pattern(5000, 2);
    set_options(u"initrd=a initrd=b");
    fw.fail_call(r.service, r.nth, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
    // The exact match allows two lines and no more: the step that failed names itself, then the
    // RAM disk step adds the status.
    EXPECT_EQ(fw.console_text(), std::string(r.printed) + "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\n");
    EXPECT_EQ(fw.outstanding_pages(), 0u);
    EXPECT_EQ(fs.open_handles(), 0);
  }
}

TEST_P(EfiInitrd, FileSizesThatWrapTheTotalAreRefused) {
  fake_efi_file_system fs(fw);
  fs.files["a"] = pattern(5000, 1);
  fs.files["b"] = pattern(10, 2);
  // Added to 5000 this size wraps to 4899, which would seem to fit in the two pages already held.
  // The sum therefore has to be checked before it is compared with the allocation.
  fs.reported_sizes["b"] = ~0ull - 100;
  set_options(u"initrd=a initrd=b");
  EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(fw.console_text().find("ERROR: Failed to allocate memory for files\n"), std::string::npos);
  EXPECT_EQ(fw.outstanding_pages(), 0u);
  EXPECT_EQ(fs.open_handles(), 0);
  EXPECT_EQ(fw.calls("AllocatePages"), 1) << "only the first file's";
}

TEST_P(EfiInitrd, ReadThatMakesNoProgressEnds) {
  fake_efi_file_system fs(fw);
  fs.files["a"] = pattern(5000, 1);
  fs.stall_reads = true;
  set_options(u"initrd=a");
  // A read that brings nothing has to count as an error, since waiting for the count to reach 5000
  // would loop for ever.
  EXPECT_EQ(load(), EFI_LOAD_ERROR);
  EXPECT_EQ(fs.open_handles(), 0);
  EXPECT_EQ(fw.outstanding_pages(), 0u);
}

TEST_P(EfiInitrd, NoFileSystemOnTheBootDeviceMeansNoRamDisk) {
  set_options(u"initrd=a");
  // A device without a file system does not fail the load, unlike a volume that is there but
  // cannot be opened.
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(table_, nullptr);
  // The file loader reports what it could not open; the RAM disk step does not.
  EXPECT_NE(fw.console_text().find("ERROR: Failed to handle fs_proto\n"), std::string::npos);
}

TEST_P(EfiInitrd, VolumeNamedByDevicePath) {
  fake_efi_file_system boot_fs(fw);
  test::fake_efi_device_path_from_text dpft(fw);
  // A lookup that lost the directory part would find this file and publish 10 bytes instead of 20.
  boot_fs.files["x"] = pattern(10, 1);
  // A second volume reached through its device path text.
  dpft.add_volume("fs1", boot_fs);
  set_options(u"initrd=fs1:/dir/x");
  boot_fs.files["\\dir\\x"] = pattern(20, 9);
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(published(), boot_fs.files["\\dir\\x"]);
  ASSERT_EQ(dpft.converted.size(), 1u);
  // The converter gets the whole option text with its forward slashes. The file name then comes
  // from the converted path and keeps its leading backslash, which a plain name would lose.
  EXPECT_EQ(dpft.converted[0], u"fs1:/dir/x");

  // A file name sits in a node of type 4, subtype 4 in UEFI, so this node cannot name one; the
  // message is only a warning, yet the load fails.
  dpft.node_type = 1;
  dpft.node_sub_type = 2;
  fw.clear_console();
  EXPECT_EQ(load(), EFI_LOAD_ERROR);
  EXPECT_NE(fw.console_text().find("WARNING: Unexpected device path node type: (1, 2)\n"), std::string::npos);
}

// Every test runs on both widths, so an expected text or count has to hold for 32-bit firmware
// too.
INSTANTIATE_TEST_SUITE_P(Widths, EfiInitrd, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
