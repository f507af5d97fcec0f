// Apple firmware's device properties and set-OS quirk, and the SMBIOS
// lookups they use, over the stand-in firmware in both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/pe_entry.h"
#include "drivers/firmware/efi/stub/smbios.h"
#include "tests/support/fake_efi_devices.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_apple_properties;
using test::fake_efi_apple_set_os;
using test::fake_efi_smbios;
using test::fake_efi_width;
using bytes = std::vector<u8>;

// A record of `type` with a formatted area of `length` bytes (product-name
// number at offset 5 set to `product`) and the given strings.
bytes smbios_record(u8 type, const std::vector<std::string> &strings, u8 product = 2, u8 length = 8) {
  // The length must be at least 6, because offset 5 is written whatever the caller passes. Bytes
  // not set below, the high half of the handle among them, stay zero.
  bytes r(length, 0);
  r[0] = type;
  r[1] = length;
  r[2] = type;  // handle
  r[5] = product;
  for (const auto &s : strings) {
    r.insert(r.end(), s.begin(), s.end());
    r.push_back(0);
  }
  // A string set ends in two zero bytes. With strings, the last one's own terminator is the first
  // of them; without any, it has to be added here. So {"BIOS"} gives 8 + 5 + 1 = 14 bytes and an
  // empty list 8 + 2 = 10.
  if (strings.empty())
    r.push_back(0);
  r.push_back(0);
  return r;
}

// Global so that the lambda in quirks(), which captures nothing, can reach it. Every test shares
// it, so the fixture zeroes it first.
boot_params apple_params;

// A test installs its fake devices first, then calls quirks() once they are in place, and reads
// the outcome from nodes(), the fake's record of calls or the console text.
class EfiApple : public test::RoadTest {
 protected:
  EfiApple() { std::memset(&apple_params, 0, sizeof apple_params); }
  void quirks() {
    fw.run([] { efi_apple_quirks(&apple_params); });
  }
  // Follows the list the way a consumer of boot_params does, taking each address as a pointer
  // until a zero one. The limit of 8 makes a list that loops back on itself end in a wrong count
  // instead of a hang.
  std::vector<const setup_data *> nodes() const {
    std::vector<const setup_data *> out;
    for (u64 at = apple_params.hdr.setup_data; at != 0 && out.size() < 8;
         at = reinterpret_cast<const setup_data *>(at)->next)
      out.push_back(reinterpret_cast<const setup_data *>(at));
    return out;
  }
};

TEST_P(EfiApple, SmbiosStringsCountFromOne) {
  fake_efi_smbios smbios(fw, {smbios_record(0, {"BIOS"}), smbios_record(1, {"Apple Inc.", "MacBookPro11,3"}),
                              smbios_record(2, {})});
  // Static because the lambda passed to run() captures nothing; each run assigns all three again.
  static const smbios_record_header *system, *board, *missing;
  fw.run([] {
    system = efi_smbios_find_record(1);
    board = efi_smbios_find_record(2);
    missing = efi_smbios_find_record(17);
  });
  // Only system is dereferenced here. A null board would show in the {board, 1, ""} row, since a
  // null record yields no string.
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->type, 1);
  EXPECT_EQ(missing, nullptr);
  struct row {
    const smbios_record_header *record;
    u8 number;
    const char *want;  // nullptr: none
  };
  // The board record's string area is just two zero bytes, so number 1 reads as an empty string
  // and number 2 has nothing behind it. Number 0 means that no string is given.
  const row rows[] = {{system, 0, nullptr}, {system, 1, "Apple Inc."}, {system, 2, "MacBookPro11,3"},
                      // The set's terminator reads as one more, empty, string.
                      {system, 3, ""},      {system, 4, nullptr},      {board, 1, ""}, {board, 2, nullptr}};
  for (const row &r : rows) {
    const char *got = efi_smbios_string_by_number(r.record, &r.number);
    if (r.want == nullptr)
      EXPECT_EQ(got, nullptr) << int(r.number);
    else
      EXPECT_STREQ(got, r.want) << int(r.number);
  }
  // A null record is accepted, so the result of a search that found nothing can be passed on
  // unchecked.
  EXPECT_EQ(efi_smbios_string_by_number(nullptr, &rows[1].number), nullptr);
}

TEST_P(EfiApple, NoSmbiosProtocolFindsNothing) {
  static const smbios_record_header *found;
  fw.run([] { found = efi_smbios_find_record(1); });
  EXPECT_EQ(found, nullptr);
}

TEST_P(EfiApple, PropertiesBecomeTheLastNode) {
  static setup_data loader[2];
  loader[0].next = reinterpret_cast<uintptr_t>(&loader[1]);
  loader[0].type = 0x77;
  // This reset matters on the second width: the storage is static, and the first run left this
  // link pointing at the node appended then.
  loader[1].next = 0;
  loader[1].type = 0x78;
  apple_params.hdr.setup_data = reinterpret_cast<uintptr_t>(&loader[0]);
  // Seven bytes, so a length rounded up for alignment, or one that counted the node's header,
  // would not match.
  const bytes blob = {1, 2, 3, 4, 5, 6, 7};
  fake_efi_apple_properties props(fw, blob);
  quirks();
  const auto n = nodes();
  // Stops the test here if the append failed, since n[2] is read next.
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[2]->type, SETUP_APPLE_PROPERTIES);
  EXPECT_EQ(n[2]->len, blob.size());
  EXPECT_EQ(n[2]->next, 0u);
  EXPECT_EQ(std::memcmp(n[2]->data, blob.data(), blob.size()), 0);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiApple, GrowingBlobIsReallocatedUntilItFits) {
  // The blob starts at 100 bytes and grows twice by 50, so the node must hold 100 + 2 * 50 = 200.
  // The one pool block still outstanding at the end is the node itself.
  fake_efi_apple_properties props(fw, bytes(100, 9));
  props.grow_times = 2;
  props.grow_by = 50;
  quirks();
  const auto n = nodes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]->len, 200u);
  EXPECT_EQ(fw.outstanding_pool_blocks(), 1u) << "the short blocks are given back";
}

TEST_P(EfiApple, PropertiesFailuresLeaveNoNode) {
  struct row {
    const char *what;
    u64 version;
    unsigned grow_times;
    efi_status_t copy_status;
    std::optional<u32> reported;
    bool fail_alloc;
    const char *console;
  };
  // Only the wrong version and the failed allocation print something. The blob that grows 1000
  // times shows that the retries are bounded, and the 0x1000 row claims far more than the 64 bytes
  // the fake holds.
  const row rows[] = {
      {"version", 0x10001, 0, EFI_SUCCESS, {}, false, "EFI stub: ERROR: Unsupported properties proto version\n"},
      {"never stops growing", 0x10000, 1000, EFI_SUCCESS, {}, false, ""},
      {"copy fails", 0x10000, 0, EFI_DEVICE_ERROR, {}, false, ""},
      {"claims more than the block holds", 0x10000, 0, EFI_SUCCESS, 0x1000, false, ""},
      {"allocation", 0x10000, 0, EFI_SUCCESS, {}, true, "EFI stub: ERROR: Failed to allocate memory for 'properties'\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The fixture's constructor runs once for the whole table, so each row has to clear the
    // parameters and the console itself, or an earlier row's message would fail the next
    // comparison.
    std::memset(&apple_params, 0, sizeof apple_params);
    fw.clear_console();
    fake_efi_apple_properties props(fw, bytes(64, 1), r.version);
    props.grow_times = r.grow_times;
    props.grow_by = 8;
    props.copy_status = r.copy_status;
    props.reported_size = r.reported;
    if (r.fail_alloc)
      fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    quirks();
    EXPECT_TRUE(nodes().empty());
    // Whatever was allocated before the failure must be freed again, as no node is there to own
    // it.
    EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
    EXPECT_EQ(fw.console_text(), r.console);
  }
}

TEST_P(EfiApple, SetOsForListedModels) {
  struct row {
    const char *product;
    u64 version;
    std::vector<std::string> vendors, versions;
  };
  // Version 2 of the protocol gets both the vendor and the version, version 1 the version alone,
  // and version 0 neither. The last two products are one character away from a listed model, so a
  // comparison by prefix would wrongly accept "MacBookPro11,3x".
  const row rows[] = {
      {"MacBookPro11,3", 2, {"Apple Inc."}, {"Mac OS X 10.9"}},
      {"MacBookPro16,4", 1, {}, {"Mac OS X 10.9"}},
      {"MacBookPro15,1", 0, {}, {}},
      {"MacBookPro11,4", 2, {}, {}},  // differs in its last digit
      {"MacBookPro11,3x", 2, {}, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.product);
    // The product is string 2, which is the number smbios_record() stores at offset 5 by default.
    fake_efi_smbios smbios(fw, {smbios_record(1, {"Apple Inc.", r.product})});
    fake_efi_apple_set_os set_os(fw, r.version);
    quirks();
    if (is64()) {
      EXPECT_EQ(set_os.vendors, r.vendors);
      EXPECT_EQ(set_os.versions, r.versions);
    } else {
      EXPECT_TRUE(set_os.vendors.empty() && set_os.versions.empty());
      EXPECT_EQ(fw.calls("SmbiosGetNext"), 0) << "32-bit firmware never tries";
    }
  }
}

TEST_P(EfiApple, SetOsFailuresAreReported) {
  fake_efi_smbios smbios(fw, {smbios_record(1, {"Apple Inc.", "MacBookPro14,3"})});
  fake_efi_apple_set_os set_os(fw, 2);
  // Both setters fail. The two messages expected below show that the version is still tried after
  // the vendor was refused.
  set_os.status = EFI_DEVICE_ERROR;
  // A properties protocol of the wrong version does not stop the set-OS step.
  fake_efi_apple_properties props(fw, bytes(8, 1), 0x10001);
  quirks();
  if (is64())
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Unsupported properties proto version\n"
              "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\n"
              "EFI stub: ERROR: Failed to set OS version via apple_set_os\n");
  else
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unsupported properties proto version\n");
}

TEST_P(EfiApple, NoProductNameNoSetOs) {
  // Product number 0 means no name, so no model can match even though the set-OS protocol is
  // present.
  fake_efi_smbios smbios(fw, {smbios_record(1, {"Apple Inc."}, 0)});
  fake_efi_apple_set_os set_os(fw, 2);
  quirks();
  EXPECT_TRUE(set_os.vendors.empty() && set_os.versions.empty());
}

// Boots the whole road with the vendor text; whether the properties reached
// the kernel proper.
bool boot_with_vendor(test::fake_efi &fw, const char16_t *vendor) {
  // The vendor text and the properties have to be in place before the entry point runs, because
  // the boot looks at them on its way.
  fw.set_firmware_vendor(vendor);
  fake_efi_apple_properties props(fw, bytes(16, 4));
  static u64 handle, table;
  handle = fw.image_handle();
  table = fw.system_table();
  fw.run([] { efi_pe_entry(reinterpret_cast<efi_handle_t>(handle), table); });
  // The x86-64 boot protocol passes boot_params in rsi, so this is the record the kernel proper
  // was entered with. If it is null the console text tells why the boot ended early.
  const auto *bp = reinterpret_cast<const boot_params *>(test::road_machine().entry_rsi);
  EXPECT_NE(bp, nullptr) << fw.console_text();
  if (bp == nullptr)
    return false;
  bool found = false;
  u32 seen = 0;
  for (u64 at = bp->hdr.setup_data; at != 0 && seen < 8; at = reinterpret_cast<const setup_data *>(at)->next, seen++)
    found = found || reinterpret_cast<const setup_data *>(at)->type == SETUP_APPLE_PROPERTIES;
  // The node is there exactly when the firmware was asked for properties, so a skipped step is one
  // that never called the protocol, not one whose result was dropped.
  EXPECT_EQ(found, fw.calls("GetAllProperties") > 0);
  return found;
}

TEST_P(EfiApple, TheFlowRunsThemOnAppleFirmware) { EXPECT_TRUE(boot_with_vendor(fw, u"Apple")); }

// The vendor text must be "Apple" whole, its terminator included.
TEST_P(EfiApple, TheFlowSkipsThemElsewhere) { EXPECT_FALSE(boot_with_vendor(fw, u"Apple Inc.")); }

INSTANTIATE_TEST_SUITE_P(Widths, EfiApple, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
