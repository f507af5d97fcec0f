// The firmware's measurement log, copied into a configuration table while
// the protocols that reach it still exist.
#include "drivers/firmware/efi/stub/tpm_event_log.h"

#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "orvex/efi/measurement.h"
#include "orvex/efi/tpm_event_log.h"

namespace orvex {

namespace {

// The result of one search: physical addresses of the log's start and of its last record, the
// format that was obtained, and the final events table, which stays null when there is none for
// that format.
struct found_log {
  efi_status_t status;
  efi_physical_addr_t location;
  efi_physical_addr_t last;
  u8 version;
  const efi_tcg2_final_events_table *final_events;
};

efi_status_t get_log(void *protocol, u32 format, found_log *log) {
  u8 truncated = 0;
  // Clearing both addresses keeps a failed first attempt from showing through when the other
  // format is tried with the same struct.
  log->location = log->last = 0;
  // Both protocols put GetEventLog second, in the same shape.
  log->status = efi_call_proto(efi_tcg2_protocol, protocol, get_event_log, format, &log->location, &log->last,
                               &truncated);
  return log->status;
}

bool find_log(found_log *log) {
  void *tcg2 = nullptr;
  log->final_events = nullptr;
  if (efi_bs_call(locate_protocol, &EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) == EFI_SUCCESS && tcg2 != nullptr) {
    // The crypto-agile format is preferred. Success with a zero location counts as no log, so the
    // older format is tried next.
    if (get_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log) == EFI_SUCCESS && log->location != 0) {
      log->version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
      log->final_events =
          static_cast<const efi_tcg2_final_events_table *>(efi_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    } else {
      log->version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
      // The return value can be dropped because get_log also stores it in log->status, which the
      // last line tests.
      get_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
    }
  } else {
    // Reached only when the TCG2 protocol is missing, not when it is present but has no log.
    void *cc = nullptr;
    if (efi_bs_call(locate_protocol, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &cc) != EFI_SUCCESS || cc == nullptr)
      return false;
    log->version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    get_log(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
    log->final_events =
        static_cast<const efi_tcg2_final_events_table *>(efi_find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
  }
  return log->status == EFI_SUCCESS && log->location != 0;
}

// The log runs to the end of its last record; a last entry before the
// start leaves nothing to copy.
u64 log_size(const found_log &log) {
  if (log.last == 0 || log.last < log.location)
    return 0;
  // The firmware gives the address where the last record starts, not where it ends, so that record
  // has to be measured as well.
  const u8 *last = efi_at<u8>(log.last);
  u64 last_size;
  // An old-format record is a fixed header plus the little-endian event_size bytes.
  if (log.version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
    last_size = offsetof(tcg_pcr_event, event) + tcg_read_le(last + offsetof(tcg_pcr_event, event_size), sizeof(u32));
  else
    last_size = efi_tcg2_record_size(last, efi_at<u8>(log.location));
  // A start of 0x1000, a last record at 0x1100 and 0x30 bytes in it give 0x130.
  return log.last - log.location + last_size;
}

u32 final_events_preboot_size(const efi_tcg2_final_events_table *table, const void *spec_id_event) {
  if (table == nullptr || table->nr_events == 0)
    return 0;
  const s32 count = static_cast<s32>(table->nr_events);
  u32 size = 0;
  // Records vary in length, so the offset of the next is known only after the current one has been
  // measured.
  for (s32 i = 0; i < count; i++)
    size += efi_tcg2_record_size(table->events + size, spec_id_event);
  return size;
}

}  // namespace

u32 efi_tcg2_record_size(const void *record, const void *spec_id_event) {
  return tcg2_record_size(static_cast<const u8 *>(record), static_cast<const u8 *>(spec_id_event));
}

void efi_install_tpm_event_log() {
  found_log log;
  if (!find_log(&log))
    return;
  const u64 size = log_size(log);
  // Keeps the log plus its header within 32 bits, which the cast to table->size relies on.
  if (size > ~0u - orvex_efi_tpm_eventlog_overhead)
    return;
  void *block = nullptr;
  // ACPI reclaim memory outlives boot services, so the kernel can still read the copy.
  if (efi_bs_call(allocate_pool, EfiACPIReclaimMemory, size + orvex_efi_tpm_eventlog_overhead, &block) != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const u32 preboot =
      log.version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_preboot_size(log.final_events, efi_at<u8>(log.location)) : 0;
  memset(block, 0, size + orvex_efi_tpm_eventlog_overhead);
  auto *table = static_cast<orvex_efi_tpm_eventlog *>(block);
  table->size = static_cast<u32>(size);
  table->final_events_preboot_size = preboot;
  table->version = log.version;
  memcpy(table->log, efi_at<u8>(log.location), size);
  // Once installed, the configuration table refers to the block, so it is freed only when
  // installation fails.
  if (efi_bs_call(install_configuration_table, &ORVEX_EFI_TPM_EVENTLOG_GUID, block) != EFI_SUCCESS)
    efi_bs_call(free_pool, block);
}

}  // namespace orvex
