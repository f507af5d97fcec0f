// The stub's confidential-computing steps as they behave where the processor
// reports no SEV and the firmware offers no memory acceptance.
#include "boot/coco/stub_coco_steps.h"

#include "orvex/x86_insn.h"

namespace orvex {

u64 sev_read_status_msr() { return 0; }

u64 sev_unsupported_feature_bits(u64) { return 0; }

// Without the acceptance protocol the firmware accepts all memory itself.
void efi_allow_unaccepted_memory() {}

// No table to reuse and none built: the map holds no memory the image must
// accept, since the firmware was never asked to leave any.
efi_status_t efi_setup_unaccepted_table(u32, efi_memmap_buffer *) { return EFI_SUCCESS; }

// Memory that still needs accepting with no table to record it in must be
// accepted at once, and no platform that can accept it is known here: stop,
// as an unknown platform does, rather than hand the kernel proper memory it
// cannot touch. Boot services are gone, so nothing can be printed.
void efi_record_unaccepted_range(u64, u64) { boot_halt_forever_cli(); }

}  // namespace orvex
