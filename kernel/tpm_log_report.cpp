/*
 * Finds the TPM event log through its EFI table, reports its size and event counts, then dumps its
 * bytes in hex. report_tpm_log first checks that the header and the log end within
 * identity_low_limit; count_events and report_data rely on that and only keep within t.size. The
 * version selects between two record layouts when counting.
 */
#include "kernel/tpm_log_report.h"

#include "kernel/early_setup.h"
#include "kernel/efi_tables_report.h"
#include "kernel/report.h"
#include "orvex/efi/tpm_event_log.h"

namespace orvex::kernel {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr u32 measured_pcr = 9;
constexpr u32 tcg12_header = offsetof(tcg_pcr_event, event);

struct log_counts {
  u32 events;
  u32 pcr9;
};

// Walks whole records only; a record that runs past the log ends the walk.
log_counts count_events(const orvex_efi_tpm_eventlog &t) {
  log_counts c{};
  const u8 *log = t.log;
  u64 at = 0;
  if (t.version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    // A TCG 2 log opens with one record in the older layout. It lists the digest sizes of the
    // later records, which is why the log's start is passed to tcg2_record_size.
    if (t.size < tcg12_header) return c;
    at = tcg12_header + tcg_read_le(log + offsetof(tcg_pcr_event, event_size), 4);
    if (at > t.size) return c;
    c.events = 1;  // the log's identifier event
    while (at + tcg_agile_digests_at <= t.size) {
      const u32 size = tcg2_record_size(log + at, log);
      // A size of 0 would leave at where it is and loop forever.
      if (size == 0 || at + size > t.size) break;
      ++c.events;
      if (tcg_read_le(log + at, 4) == measured_pcr) ++c.pcr9;
      at += size;
    }
    return c;
  }
  while (at + tcg12_header <= t.size) {
    // Summed in 64 bits, since an event size near 0xffffffff plus the header would wrap in 32 and
    // pass the bounds check.
    const u64 size = tcg12_header + tcg_read_le(log + at + offsetof(tcg_pcr_event, event_size), 4);
    if (at + size > t.size) break;
    ++c.events;
    if (tcg_read_le(log + at, 4) == measured_pcr) ++c.pcr9;
    at += size;
  }
  return c;
}

void report_data(const orvex_efi_tpm_eventlog &t) {
  // The prefix's sizeof includes the terminating zero: 10 + 2 * 96 = 202 bytes. With "KP " and the
  // line feed a full line takes 205 of the 256 in report_line; above 121 log bytes per line,
  // digits would be dropped.
  char text[sizeof("tpm.data ") + 2 * tpm_data_line_bytes];
  for (u32 at = 0; at < t.size; at += tpm_data_line_bytes) {
    u32 n = 0;
    for (const char *p = "tpm.data "; *p; ++p) text[n++] = *p;
    for (u32 i = at; i < t.size && i < at + tpm_data_line_bytes; ++i) {
      text[n++] = hex_digits[t.log[i] >> 4];
      text[n++] = hex_digits[t.log[i] & 0xF];
    }
    text[n] = 0;
    report_line line;
    report_begin(&line, text);
    report_emit(&line, report_serial);
  }
}

}  // namespace

void report_tpm_log(const boot_params *bp) {
  const u64 address = find_efi_table(bp, ORVEX_EFI_TPM_EVENTLOG_GUID);
  // Subtracts from the limit instead of adding to the address, so a huge address cannot wrap; it
  // also keeps the subtraction in the size check below from going negative.
  if (address == 0 || address >= identity_low_limit - sizeof(orvex_efi_tpm_eventlog)) return;
  const auto &t = *reinterpret_cast<const orvex_efi_tpm_eventlog *>(address);
  if (t.size > identity_low_limit - address - sizeof t) return;
  const log_counts c = count_events(t);
  report_line line;
  report_begin(&line, "tpm log");
  report_hex(&line, "size", t.size);
  report_hex(&line, "final_preboot", t.final_events_preboot_size);
  report_dec(&line, "version", t.version);
  report_dec(&line, "events", c.events);
  report_dec(&line, "pcr9", c.pcr9);
  report_emit(&line, report_serial);
  report_data(t);
}

}  // namespace orvex::kernel
