// The stub's SEV steps as they behave where the processor reports no SEV, and
// the acceptance protocol call as it behaves on firmware without it.
#include "boot/coco/stub_coco_steps.h"

namespace orvex {

u64 sev_read_status_msr() { return 0; }

u64 sev_unsupported_feature_bits(u64) { return 0; }

// Without the acceptance protocol the firmware accepts all memory itself.
void efi_allow_unaccepted_memory() {}

}  // namespace orvex
