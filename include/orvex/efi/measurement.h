/*
 * Gives the calls that hash a range of memory, extend a measurement register with the digest and
 * log the event. Both protocols keep get_capability, get_event_log and hash_log_extend_event in
 * the same three slots, so a caller can treat these steps alike. They differ in how a register is
 * named: the confidential-computing protocol first needs a PCR number translated by
 * map_pcr_to_mr_index.
 */
#pragma once
// Measurement: the TCG2 protocol of a TPM and the confidential-computing
// measurement protocol, which share the shape of their first members.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_TCG2_PROTOCOL_GUID =
    efi_guid(0x607f766c, 0x7455, 0x42be, 0x930b, 0xe4d7'6db2'720f);
inline constexpr efi_guid_t EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    efi_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa794, 0xed5d'0e67'ae6b);

struct efi_tcg2_protocol_64_t {
  u64 get_capability;
  // The two locations come back as 64-bit physical addresses even from 32-bit firmware, so their
  // variables must be full efi_physical_addr_t.
  efi_status_t(EFIAPI *get_event_log)(void *self, u32 event_log_format,
                                      efi_physical_addr_t *event_log_location,
                                      efi_physical_addr_t *event_log_last_entry,
                                      u8 *event_log_truncated);
  // On 32-bit firmware flags, data and data_length take two argument slots each, so the call fills
  // 1 + 2 + 2 + 2 + 1 = 8 slots.
  efi_status_t(EFIAPI *hash_log_extend_event)(void *self, efi_u64_t flags, efi_physical_addr_t data,
                                              efi_u64_t data_length, void *event);
  u64 submit_command;
  u64 get_active_pcr_banks;
  u64 set_active_pcr_banks;
  u64 get_result_of_set_active_pcr_banks;
};
static_assert(offsetof(efi_tcg2_protocol_64_t, hash_log_extend_event) == 16);

struct efi_tcg2_protocol_32_t {
  u32 get_capability;
  u32 get_event_log;
  u32 hash_log_extend_event;
  u32 submit_command;
  u32 get_active_pcr_banks;
  u32 set_active_pcr_banks;
  u32 get_result_of_set_active_pcr_banks;
};

struct efi_cc_measurement_protocol_64_t {
  u64 get_capability;
  efi_status_t(EFIAPI *get_event_log)(void *self, u32 event_log_format,
                                      efi_physical_addr_t *event_log_location,
                                      efi_physical_addr_t *event_log_last_entry,
                                      u8 *event_log_truncated);
  // event is untyped as in TCG2, but the record it points to is this protocol's own and carries
  // the mapped register index.
  efi_status_t(EFIAPI *hash_log_extend_event)(void *self, efi_u64_t flags, efi_physical_addr_t data,
                                              efi_u64_t data_length, void *event);
  efi_status_t(EFIAPI *map_pcr_to_mr_index)(void *self, u32 pcr_index, u32 *mr_index);
};
// The fourth slot, where TCG2 has submit_command: a pointer to one protocol can't stand for the
// other past the first three members.
static_assert(offsetof(efi_cc_measurement_protocol_64_t, map_pcr_to_mr_index) == 24);

struct efi_cc_measurement_protocol_32_t {
  u32 get_capability;
  u32 get_event_log;
  u32 hash_log_extend_event;
  u32 map_pcr_to_mr_index;
};

}  // namespace orvex
