// Each optional step as it behaves where the firmware (or the processor) has
// nothing for it: no SEV, no Secure Boot variables, no TPM, no graphics or
// PCI protocols, no Apple properties, no memory acceptance.
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/stub_machine.h"

namespace orvex {

u64 sev_read_status_msr() { return 0; }

u64 sev_unsupported_feature_bits(u64) { return 0; }

// No "SecureBoot" variable: disabled.
efi_secureboot_mode efi_query_secureboot_mode() { return efi_secureboot_mode_disabled; }

void efi_install_tpm_event_log() {}

// With neither graphics protocol screen_info stays zero.
void efi_setup_graphics(screen_info *) {}

void efi_setup_pci_roms(boot_params *) {}

void efi_apple_quirks(boot_params *) {}

// Without the acceptance protocol the firmware accepts all memory itself.
void efi_allow_unaccepted_memory() {}

void efi_disable_early_pci_dma() {}

// No table to reuse and none built: the map holds no memory the image must
// accept, since the firmware was never asked to leave any.
efi_status_t efi_setup_unaccepted_table(u32, efi_memmap_buffer *) { return EFI_SUCCESS; }

// Memory that still needs accepting with no table to record it in must be
// accepted at once, and no platform that can accept it is known here: stop,
// as an unknown platform does, rather than hand the kernel proper memory it
// cannot touch. Boot services are gone, so nothing can be printed.
void efi_record_unaccepted_range(u64, u64) { efi_stub_halt(); }

}  // namespace orvex
