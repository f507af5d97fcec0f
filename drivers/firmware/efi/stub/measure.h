#pragma once
// Measuring loaded data into the platform's log as a tagged event, through a
// TPM's TCG2 protocol or the confidential-computing measurement protocol.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

struct efi_measured_event_entry {
  u32 pcr_index;
  u32 event_id;
  u32 description_size;  // the terminating NUL included
  u8 description[52];
};
static_assert(sizeof(efi_measured_event_entry) == 64);

enum efi_measured_event : u32 {
  efi_measured_event_initrd = 0,
  efi_measured_event_load_options = 1,
};
inline constexpr u32 efi_measured_event_count = 2;
extern const efi_measured_event_entry efi_measured_event_table[efi_measured_event_count];

// The TCG2 EFI_TCG2_EVENT with an EFI_TCG2_TAGGED_EVENT body; the
// confidential-computing EFI_CC_EVENT has the same shape.
struct efi_tagged_event_record {
  u32 size;
  u32 header_size;
  u16 header_version;
  u32 pcr_index;  // MrIndex for the confidential-computing protocol
  u32 event_type;
  u32 tagged_event_id;
  u32 tagged_event_data_size;
  u8 tagged_event_data[];
} __attribute__((packed));
static_assert(sizeof(efi_tagged_event_record) == 26);
static_assert(offsetof(efi_tagged_event_record, pcr_index) == 10);
static_assert(offsetof(efi_tagged_event_record, tagged_event_id) == 18);

inline constexpr u32 efi_tcg2_event_header_size = 14;  // HeaderSize through EventType
inline constexpr u16 efi_tcg2_event_header_version = 1;
inline constexpr u32 efi_ev_event_tag = 6;

// Hashes [data, data + length) into the register the event names and logs
// the event. EFI_UNSUPPORTED, silently, when neither protocol exists; other
// failures warn. Never stops the boot.
efi_status_t efi_measure_tagged_data(u64 data, u64 length, u32 event);

}  // namespace orvex
