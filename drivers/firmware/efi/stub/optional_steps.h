#pragma once
// The main flow's optional steps: Secure Boot state (secure_boot.cpp), the
// TPM event log (tpm_event_log.cpp), graphics (graphics.cpp), PCI option ROMs
// and DMA quiesce (pci.cpp), and Apple firmware quirks (apple.cpp). Each
// reports its own failures and the flow goes on (the confidential-computing
// steps are in boot/coco/stub_coco_steps.h).
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"

namespace orvex {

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

// Stops PCI bus mastering before the final memory map ("efi=disable_early_pci_dma").
void efi_disable_early_pci_dma();

}  // namespace orvex
