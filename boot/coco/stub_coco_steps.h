#pragma once
// The UEFI stub's confidential-computing steps: the SEV status checks before
// the kernel proper is placed, and the hand-over of memory the firmware left
// unaccepted (unaccepted_table_efi.cpp). stub_coco_steps_absent.cpp gives the
// SEV steps and the acceptance protocol call the behaviour they have on a
// processor and firmware without SEV or memory acceptance.
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/efi/efi_types.h"
#include "orvex/types.h"

namespace orvex {

// The SEV status MSR, 0 when the processor reports no SEV.
u64 sev_read_status_msr();
// The status bits the image does not support under SEV-SNP; 0 without SNP.
u64 sev_unsupported_feature_bits(u64 status);

// Asks the firmware to hand over memory that is still to be accepted.
void efi_allow_unaccepted_memory();

// Builds or reuses the unaccepted-memory table from the probe map.
efi_status_t efi_setup_unaccepted_table(u32 count, efi_memmap_buffer *map);
// Records [start, end) of unaccepted memory after boot services are gone.
void efi_record_unaccepted_range(u64 start, u64 end);

}  // namespace orvex
