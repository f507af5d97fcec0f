#pragma once
// What the protected-mode and long-mode entries need from the
// confidential-computing guest support. Until that support lands,
// sev_entry_hooks_absent.cpp and sev_entry_hooks_absent_32.S give each hook its
// behaviour on a machine without SEV.
#include "orvex/boot_params.h"

namespace orvex {

// Reads the SEV state into the initialised-data globals (boot_sev_status,
// boot_encryption_mask, ...); called by the 64-bit entry before the copy.
extern "C" void sev_init_guest_state(boot_params *bp);

// 32-bit routines, called from the 32-bit entry (register contracts in
// sev_entry_hooks_absent_32.S):
//   sev_load_idt_32       the one-gate #VC table of the 32-bit road
//   sev_cbit_position_32  EAX = page-table encryption bit position, or 0
//   sev_check_cbit_32     does not return when the encryption bit does not hold

}  // namespace orvex
