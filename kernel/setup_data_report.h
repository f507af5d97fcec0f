#pragma once
// What the UEFI road hangs off the setup_data list for the kernel proper,
// one report line per node of the kinds it knows.
#include "orvex/boot_params.h"

namespace orvex::kernel {

// "KP rom.<i> vendor=<hex> device=<hex> bus=<hex> devfn=<hex> size=<hex>
// crc32=<hex>" for the i-th option ROM node; node is mapped, its ROM is
// read only when it lies in the identity-mapped low memory.
void report_pci_rom(const setup_data *node, u32 index);

}  // namespace orvex::kernel
