#pragma once
// Sizing the records of a measurement log.
#include "orvex/efi/efi_types.h"

namespace orvex {

// The byte size of a crypto-agile record, read against the log's Spec ID
// event; 0 for a record (or a Spec ID event) that does not hold together.
u32 efi_tcg2_record_size(const void *record, const void *spec_id_event);

}  // namespace orvex
