#pragma once
// The measurement log handed to the kernel proper as a configuration table,
// the firmware's final-events table, and the log records both are made of.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t ORVEX_EFI_TPM_EVENTLOG_GUID =
    efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x9667, 0x1fae'07b7'47fa);
inline constexpr efi_guid_t EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd89, 0x863b'bef8'2325);
inline constexpr efi_guid_t EFI_CC_FINAL_EVENTS_TABLE_GUID =
    efi_guid(0xdd4a4648, 0x2de7, 0x4665, 0x964d, 0x21d9'ef5f'b446);

inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct orvex_efi_tpm_eventlog {
  u32 size;  // bytes of log
  u32 final_events_preboot_size;
  u8 version;  // 1: TCG 1.2 records, 2: crypto-agile records
  u8 log[];
};
static_assert(offsetof(orvex_efi_tpm_eventlog, final_events_preboot_size) == 4);
static_assert(offsetof(orvex_efi_tpm_eventlog, version) == 8);
static_assert(offsetof(orvex_efi_tpm_eventlog, log) == 9);
// What the stub allocates beyond the log's bytes.
inline constexpr u32 orvex_efi_tpm_eventlog_overhead = 12;

struct efi_tcg2_final_events_table {
  u64 version;
  u64 nr_events;
  u8 events[];
};
static_assert(offsetof(efi_tcg2_final_events_table, events) == 16);

// A TCG 1.2 record: PCR, type, SHA-1 digest, event size, event data. The
// first record of a crypto-agile log has this layout too.
struct tcg_pcr_event {
  u32 pcr_index;
  u32 event_type;
  u8 digest[20];
  u32 event_size;
  u8 event[];
};
static_assert(offsetof(tcg_pcr_event, event_size) == 28);
static_assert(offsetof(tcg_pcr_event, event) == 32);

inline constexpr u32 EV_NO_ACTION = 3;
inline constexpr char tcg_spec_id_signature[16] = "Spec ID Event03";
// In the log's identifier event's data: the signature, platform class, versions and
// UINTN size come first, then the algorithm count and its pairs.
inline constexpr u32 tcg_spec_id_algorithms_at = 24;
inline constexpr u32 tcg_spec_id_pairs_at = 28;
inline constexpr u32 tcg_spec_id_pair_size = 4;  // u16 algorithm id, u16 digest size
// Crypto-agile record: PCR, type, digest count, then the digests.
inline constexpr u32 tcg_agile_digests_at = 12;

// Little-endian fields at any alignment, for every program that reads a log.
inline u32 tcg_read_le(const u8 *p, u32 bytes) {
  u32 v = 0;
  for (u32 i = bytes; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

struct tcg_spec_id_view {
  u32 algorithms;
  const u8 *pairs;
};

// The log's identifier event opening a crypto-agile log; its algorithm count is
// bounded by the pairs the event's own size holds.
inline bool tcg_read_spec_id(const u8 *event, tcg_spec_id_view *view) {
  if (tcg_read_le(event + offsetof(tcg_pcr_event, pcr_index), 4) != 0 ||
      tcg_read_le(event + offsetof(tcg_pcr_event, event_type), 4) != EV_NO_ACTION)
    return false;
  for (u32 i = 0; i < sizeof(tcg_pcr_event::digest); i++)
    if (event[offsetof(tcg_pcr_event, digest) + i] != 0)
      return false;
  const u32 data_size = tcg_read_le(event + offsetof(tcg_pcr_event, event_size), 4);
  const u8 *data = event + offsetof(tcg_pcr_event, event);
  if (data_size < tcg_spec_id_pairs_at)
    return false;
  for (u32 i = 0; i < sizeof tcg_spec_id_signature; i++)
    if (data[i] != static_cast<u8>(tcg_spec_id_signature[i]))
      return false;
  view->algorithms = tcg_read_le(data + tcg_spec_id_algorithms_at, 4);
  view->pairs = data + tcg_spec_id_pairs_at;
  return view->algorithms != 0 && view->algorithms <= (data_size - tcg_spec_id_pairs_at) / tcg_spec_id_pair_size;
}

// The digest size of an algorithm the log names, else 0.
inline u32 tcg_digest_size(const tcg_spec_id_view &spec, u32 algorithm) {
  for (u32 i = 0; i < spec.algorithms; i++) {
    const u8 *pair = spec.pairs + i * tcg_spec_id_pair_size;
    if (tcg_read_le(pair, 2) == algorithm)
      return tcg_read_le(pair + 2, 2);
  }
  return 0;
}

// The byte size of a crypto-agile record, 0 when it or the log's identifier event
// does not hold together (or it is the all-zero end of a log).
inline u32 tcg2_record_size(const u8 *record, const u8 *spec_id_event) {
  tcg_spec_id_view spec;
  if (!tcg_read_spec_id(spec_id_event, &spec) || tcg_read_le(record + 8, 4) != spec.algorithms)
    return 0;
  u32 at = tcg_agile_digests_at;
  for (u32 i = 0; i < spec.algorithms; i++) {
    const u32 size = tcg_digest_size(spec, tcg_read_le(record + at, 2));
    if (size == 0)
      return 0;
    at += 2 + size;
  }
  const u32 event_size = tcg_read_le(record + at, 4);
  if (event_size == 0 && tcg_read_le(record + 4, 4) == 0)
    return 0;
  return at + 4 + event_size;
}

}  // namespace orvex
