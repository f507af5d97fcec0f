// The measurement log copied into a configuration table: both log formats,
// the final-events preboot size, malformed records, and the protocol order,
// in both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/tpm_event_log.h"
#include "orvex/efi/tpm_event_log.h"
#include "tests/support/fake_efi_protocols.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_measurement;
using test::fake_efi_width;
using bytes = std::vector<u8>;

// TCG algorithm identifiers. Their digests are 20 and 32 bytes long, and the builders below depend
// on those lengths.
constexpr u16 alg_sha1 = 0x04;
constexpr u16 alg_sha256 = 0x0b;

// Appends the value lowest byte first, as the log stores it: 0x11223344 becomes 44 33 22 11.
void put32(bytes &b, u32 v) {
  for (int i = 0; i < 4; i++)
    b.push_back(static_cast<u8>(v >> (8 * i)));
}
void put16(bytes &b, u16 v) {
  b.push_back(static_cast<u8>(v));
  b.push_back(static_cast<u8>(v >> 8));
}

// The log's identifier event naming SHA-1 and SHA-256; `claimed` overrides the count.
bytes spec_id_event(u32 claimed = 2, const char *signature = "Spec ID Event03") {
  // The signature field is 16 bytes. "Spec ID Event03" has 15 characters and its terminator fills
  // the last byte, so a longer signature would overrun the vector.
  bytes data(16, 0);
  std::memcpy(data.data(), signature, std::strlen(signature) + 1);
  put32(data, 0);                       // platform class
  data.insert(data.end(), {0, 2, 0, 2});  // versions, UINTN size
  // Two algorithms are written whatever the count says, so a larger claim makes a reader run past
  // the event and 0 leaves it with none.
  put32(data, claimed);
  put16(data, alg_sha1);
  put16(data, 20);
  put16(data, alg_sha256);
  put16(data, 32);
  data.push_back(0);  // vendor info size
  bytes e;
  // This first event has the older fixed header even in an agile log: index, type, one 20-byte
  // digest and the size, 32 bytes in all. With 37 bytes of data the whole event is 69 bytes.
  put32(e, 0);
  put32(e, EV_NO_ACTION);
  e.insert(e.end(), 20, 0);
  put32(e, static_cast<u32>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// With the default two digests the record is 72 bytes plus its event. A count of 1 leaves out the
// second digest and its identifier, 34 bytes less. No more than two digests are written, so a
// higher count would not match the contents.
bytes agile_record(u32 pcr, u32 type, const bytes &event, u32 count = 2, u16 second_alg = alg_sha256) {
  bytes r;
  put32(r, pcr);
  put32(r, type);
  put32(r, count);
  put16(r, alg_sha1);
  r.insert(r.end(), 20, 0x11);
  if (count > 1) {
    put16(r, second_alg);
    r.insert(r.end(), 32, 0x22);
  }
  put32(r, static_cast<u32>(event.size()));
  r.insert(r.end(), event.begin(), event.end());
  return r;
}

// The older format has one 20-byte digest and no count, so a record is 32 bytes plus its event.
bytes tcg12_record(u32 pcr, const bytes &event) {
  bytes r;
  put32(r, pcr);
  put32(r, 13);
  r.insert(r.end(), 20, 0x33);
  put32(r, static_cast<u32>(event.size()));
  r.insert(r.end(), event.begin(), event.end());
  return r;
}

// A test describes what the protocol answers in logs[format] as status, location and last entry,
// then calls install() and examines the table the stub published.
class EfiTpmLog : public test::RoadTest {
 protected:
  // Places records back to back in firmware memory; returns the location
  // and sets *last to the last record's address.
  u64 place(const std::vector<bytes> &records, u64 *last) {
    size_t total = 0;
    for (const bytes &r : records)
      total += r.size();
    // Records have no length of their own in front and no padding between them, so a reader finds
    // the next one by working out the size of the current one.
    u8 *p = static_cast<u8 *>(fw.firmware_alloc(total + 64, 8));
    const u64 base = reinterpret_cast<uintptr_t>(p);
    for (const bytes &r : records) {
      *last = reinterpret_cast<uintptr_t>(p);
      std::memcpy(p, r.data(), r.size());
      p += r.size();
    }
    return base;
  }
  // Runs the step inside the fake firmware and then looks the result up by GUID, as the kernel
  // would. Null means that nothing was installed.
  const orvex_efi_tpm_eventlog *install() {
    fw.run([] { efi_install_tpm_event_log(); });
    for (const auto &t : fw.config_tables())
      if (std::memcmp(&t.guid, &ORVEX_EFI_TPM_EVENTLOG_GUID, sizeof t.guid) == 0)
        return reinterpret_cast<const orvex_efi_tpm_eventlog *>(t.table);
    return nullptr;
  }
  // The table has a 16-byte header with the event count at offset 8, followed by the packed
  // records. The count is passed separately so that a test can claim events that cannot all be
  // read.
  u64 final_events(const std::vector<bytes> &records, u64 nr_events) {
    bytes table;
    table.resize(16);
    std::memcpy(table.data() + 8, &nr_events, 8);
    for (const bytes &r : records)
      table.insert(table.end(), r.begin(), r.end());
    void *p = fw.firmware_alloc(table.size() + 64, 8);
    std::memcpy(p, table.data(), table.size());
    return reinterpret_cast<uintptr_t>(p);
  }
};

TEST_P(EfiTpmLog, CryptoAgileLogWithFinalEvents) {
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  const bytes spec = spec_id_event();
  const bytes a = agile_record(0, 8, bytes(5, 1)), b = agile_record(9, 13, bytes(40, 2));
  u64 last = 0;
  const u64 location = place({spec, a, b}, &last);
  // The protocol gives the address of the last record, not the end of the log. The stub has to
  // work out that record's size to know how much to copy.
  tpm.logs[2] = {EFI_SUCCESS, location, last};
  const bytes f = agile_record(9, 13, bytes(3, 3));
  // Three good records, then one whose digest count is off: the sum stops.
  const bytes bad = agile_record(9, 13, bytes(3, 3), 1);
  fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events({f, f, f, bad, f}, 5));
  const orvex_efi_tpm_eventlog *t = install();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->size, spec.size() + a.size() + b.size());
  // Each f is 75 bytes, so the sum is 225. The fifth record is good, but it stands behind the bad
  // one and is not counted.
  EXPECT_EQ(t->final_events_preboot_size, 3 * f.size());
  EXPECT_EQ(std::memcmp(t->log, reinterpret_cast<const void *>(location), t->size), 0);
  // Format 2 succeeded, so format 1 is not requested.
  EXPECT_EQ(tpm.formats_asked, std::vector<u32>{2});
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiTpmLog, Tcg12LogWhenTheAgileFormatIsRefused) {
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  const bytes a = tcg12_record(0, bytes(7, 1)), b = tcg12_record(4, bytes(9, 2));
  u64 last = 0;
  const u64 location = place({a, b}, &last);
  tpm.logs[1] = {EFI_SUCCESS, location, last};
  fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events({agile_record(9, 13, bytes(3, 3))}, 1));
  const orvex_efi_tpm_eventlog *t = install();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 1);
  EXPECT_EQ(t->size, a.size() + b.size()) << "up to the end of the last record: 32 bytes and its event";
  // The final-events table does hold a record, but it is not measured for a log in the older
  // format.
  EXPECT_EQ(t->final_events_preboot_size, 0u);
  EXPECT_EQ(tpm.formats_asked, (std::vector<u32>{2, 1}));
}

TEST_P(EfiTpmLog, EmptyAgileLogIsStillInstalled) {
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  u64 last = 0;
  // A last entry of 0 marks an empty log. The size is then 0 even though an identifier event
  // stands at the location.
  tpm.logs[2] = {EFI_SUCCESS, place({spec_id_event()}, &last), 0};
  const orvex_efi_tpm_eventlog *t = install();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size, 0u);
  EXPECT_EQ(t->version, 2);
}

TEST_P(EfiTpmLog, MalformedSpecIdEventEndsTheCopyAtTheLastRecord) {
  struct row {
    const char *what;
    bytes spec;
  };
  const row rows[] = {{"no signature", spec_id_event(2, "Spec ID Event02")},
                      {"more algorithms than the event holds", spec_id_event(0x4000'0000)},
                      {"no algorithms", spec_id_event(0)}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
    const bytes a = agile_record(9, 13, bytes(4, 1));
    u64 last = 0;
    const u64 location = place({r.spec, a}, &last);
    tpm.logs[2] = {EFI_SUCCESS, location, last};
    fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events({a}, 1));
    const orvex_efi_tpm_eventlog *t = install();
    ASSERT_NE(t, nullptr);
    // Without a usable identifier event the digest lengths are unknown and the last record's size
    // comes out as 0. The copy therefore stops where that record begins, which is 69 bytes in.
    EXPECT_EQ(t->size, r.spec.size());
    // The final events are measured with the same algorithm list, so they too count as 0.
    EXPECT_EQ(t->final_events_preboot_size, 0u);
  }
}

TEST_P(EfiTpmLog, RecordSizes) {
  const bytes spec = spec_id_event();
  struct row {
    const char *what;
    bytes record;
    u32 size;
  };
  // 72 bytes plus a 6-byte event gives 78. In the rows below, a size of 0 is the answer for a
  // malformed record. An empty event is accepted, at 72 bytes, unless its type is 0 as well.
  const bytes ok = agile_record(9, 13, bytes(6, 1));
  const row rows[] = {
      {"well formed", ok, static_cast<u32>(ok.size())},
      {"digest count differs", agile_record(9, 13, bytes(6, 1), 1), 0},
      {"unknown algorithm", agile_record(9, 13, bytes(6, 1), 2, 0x0c), 0},
      {"type and size 0", agile_record(9, 0, {}), 0},
      {"size 0 of another type", agile_record(9, 13, {}), static_cast<u32>(agile_record(9, 13, {}).size())},
  };
  for (const row &r : rows)
    EXPECT_EQ(efi_tcg2_record_size(r.record.data(), spec.data()), r.size) << r.what;
}

TEST_P(EfiTpmLog, RefusedLogsInstallNothing) {
  // No entry of logs is filled in, so the fake refuses both formats.
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  EXPECT_EQ(install(), nullptr);
  EXPECT_EQ(tpm.formats_asked, (std::vector<u32>{2, 1})) << "the confidential-computing protocol is not tried";
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiTpmLog, ConfidentialComputingLogAndItsFinalEvents) {
  fake_efi_measurement cc(fw, fake_efi_measurement::kind::cc);
  const bytes spec = spec_id_event();
  const bytes a = agile_record(1, 13, bytes(4, 1));
  u64 last = 0;
  // The elements of a braced list are evaluated left to right, so place() has set last before it
  // is read. Ordinary function arguments would not guarantee that order.
  cc.logs[2] = {EFI_SUCCESS, place({spec, a}, &last), last};
  // The two tables hold different amounts, 152 and 76 bytes, so the size below tells which one was
  // read.
  fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events({a, a}, 2));
  fw.add_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, final_events({a}, 1));
  const orvex_efi_tpm_eventlog *t = install();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size, spec.size() + a.size());
  EXPECT_EQ(t->final_events_preboot_size, a.size()) << "the table beside the protocol in use";
}

TEST_P(EfiTpmLog, AllocationAndInstallationFailures) {
  fake_efi_measurement tpm(fw, fake_efi_measurement::kind::tcg2);
  u64 last = 0;
  const bytes spec = spec_id_event();
  tpm.logs[2] = {EFI_SUCCESS, place({spec, agile_record(9, 13, bytes(4, 1))}, &last), last};
  fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install(), nullptr);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
  fw.clear_console();
  // Counted after the first attempt, so the comparison covers the second attempt alone. That one
  // allocates the record and must release it when the installation is refused; unlike the failed
  // allocation, it prints nothing.
  const u64 before = fw.outstanding_pool_blocks();
  fw.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install(), nullptr);
  EXPECT_EQ(fw.outstanding_pool_blocks(), before) << "the record is freed";
  EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiTpmLog, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
