#pragma once
// The main flow's steps whose bodies live elsewhere: confidential-computing
// guest state, Secure Boot state, the TPM event log, graphics, PCI option
// ROMs and DMA quiesce, Apple firmware quirks, and unaccepted memory.
// optional_steps_absent.cpp gives each the behaviour it has on firmware (and
// a processor) without what it uses; a full body replaces its entry there
// without touching the flow.
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"

namespace orvex {

// The SEV status MSR, 0 when the processor reports no SEV.
u64 sev_read_status_msr();
// The status bits the image does not support under SEV-SNP; 0 without SNP.
u64 sev_unsupported_feature_bits(u64 status);

// boot_params.secure_boot values.
enum efi_secureboot_mode : u8 {
  efi_secureboot_mode_unset = 0,
  efi_secureboot_mode_unknown = 1,
  efi_secureboot_mode_disabled = 2,
  efi_secureboot_mode_enabled = 3,
};
efi_secureboot_mode efi_query_secureboot_mode();

// Copies the firmware's measurement log into a configuration table.
void efi_install_tpm_event_log();

// Describes the frame buffer in si (already zeroed by the flow).
void efi_setup_graphics(screen_info *si);

// One setup_data node per PCI option ROM, appended to bp's list.
void efi_setup_pci_roms(boot_params *bp);

// Apple device properties and, on 64-bit firmware, the set-OS quirk; called
// only on Apple firmware.
void efi_apple_quirks(boot_params *bp);

// Asks the firmware to hand over memory that is still to be accepted.
void efi_allow_unaccepted_memory();

// Stops PCI bus mastering before the final memory map ("efi=disable_early_pci_dma").
void efi_disable_early_pci_dma();

// Builds or reuses the unaccepted-memory table from the probe map.
efi_status_t efi_setup_unaccepted_table(u32 count, efi_memmap_buffer *map);
// Records [start, end) of unaccepted memory after boot services are gone.
void efi_record_unaccepted_range(u64 start, u64 end);

}  // namespace orvex
