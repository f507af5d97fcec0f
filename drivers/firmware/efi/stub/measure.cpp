/*
 * Measures a range of memory into a platform register and logs it under the table entry that the
 * event number selects. TCG2 is tried first; failing that, the confidential-computing protocol is
 * used, after it has translated the register number. A temporary pool record describes the event
 * to whichever protocol was found and is freed whatever the outcome.
 */
#include "drivers/firmware/efi/stub/measure.h"

#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "orvex/efi/measurement.h"

namespace orvex {

// The event number indexes this table directly, so the rows must keep the order of
// efi_measured_event. The sizes count the NUL: "Orvex initrd" has 12 characters and gives 13.
const efi_measured_event_entry efi_measured_event_table[efi_measured_event_count] = {
    {9, 0x8F3B'22EC, 13, "Orvex initrd"},
    {9, 0x8F3B'22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

efi_status_t warn(u32 event, efi_status_t status) {
  efi_printk(EFI_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", event, status);
  return status;
}

}  // namespace

efi_status_t efi_measure_tagged_data(u64 data, u64 length, u32 event) {
  const efi_measured_event_entry &entry = efi_measured_event_table[event];
  u32 index = entry.pcr_index;

  void *protocol = nullptr;
  bool tcg2 = efi_bs_call(locate_protocol, &EFI_TCG2_PROTOCOL_GUID, nullptr, &protocol) == EFI_SUCCESS &&
              protocol != nullptr;
  if (!tcg2) {
    protocol = nullptr;
    if (efi_bs_call(locate_protocol, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &protocol) !=
            EFI_SUCCESS ||
        protocol == nullptr)
      return EFI_UNSUPPORTED;
    // This protocol has its own register numbering, so index is replaced by the mapped value. A
    // failure returns before anything is allocated.
    const efi_status_t status =
        efi_call_proto(efi_cc_measurement_protocol, protocol, map_pcr_to_mr_index, entry.pcr_index, &index);
    if (status != EFI_SUCCESS)
      return warn(event, status);
  }

  // sizeof leaves out the flexible array, so the text is added: 26 + 13 = 39 bytes for the initrd
  // event.
  const u32 size = sizeof(efi_tagged_event_record) + entry.description_size;
  void *block = nullptr;
  efi_status_t status = efi_bs_call(allocate_pool, EfiLoaderData, static_cast<efi_uintn_t>(size), &block);
  if (status != EFI_SUCCESS)
    return warn(event, status);
  auto *record = static_cast<efi_tagged_event_record *>(block);
  record->size = size;
  record->header_size = efi_tcg2_event_header_size;
  record->header_version = efi_tcg2_event_header_version;
  record->pcr_index = index;
  record->event_type = efi_ev_event_tag;
  record->tagged_event_id = entry.event_id;
  record->tagged_event_data_size = entry.description_size;
  memcpy(record->tagged_event_data, entry.description, entry.description_size);

  // Both protocols keep HashLogExtendEvent at the same place.
  status = tcg2 ? efi_call_proto(efi_tcg2_protocol, protocol, hash_log_extend_event,
                                 static_cast<efi_u64_t>(0), static_cast<efi_physical_addr_t>(data),
                                 static_cast<efi_u64_t>(length), block)
                : efi_call_proto(efi_cc_measurement_protocol, protocol, hash_log_extend_event,
                                 static_cast<efi_u64_t>(0), static_cast<efi_physical_addr_t>(data),
                                 static_cast<efi_u64_t>(length), block);
  // Freed before the status is examined, so the failure path releases the record too.
  efi_bs_call(free_pool, block);
  if (status != EFI_SUCCESS)
    return warn(event, status);
  return EFI_SUCCESS;
}

}  // namespace orvex
