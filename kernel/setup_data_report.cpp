/*
 * Reports one option ROM node on a serial line, with a checksum only if the ROM's bounds hold.
 */
#include "kernel/setup_data_report.h"

#include "orvex/crc32.h"
#include "kernel/early_setup.h"
#include "kernel/report.h"

namespace orvex::kernel {

namespace {

constexpr u32 devfn_device_shift = 3;

}  // namespace

void report_pci_rom(const setup_data *node, u32 index) {
  const auto *rom = reinterpret_cast<const pci_setup_rom *>(node);
  report_line line;
  report_begin_indexed(&line, "rom", index);
  report_hex(&line, "vendor", rom->vendor);
  report_hex(&line, "device", rom->devid);
  report_hex(&line, "bus", rom->bus);
  // Packs both numbers into one byte: device 3, function 1 gives 3 << 3 | 1 = 0x19.
  report_hex(&line, "devfn", rom->device << devfn_device_shift | rom->function);
  report_hex(&line, "size", rom->pcilen);
  // The node's own length must cover the ROM it claims.
  const u64 start = reinterpret_cast<uintptr_t>(rom->romdata);
  // The order matters: the first test keeps node->len minus the fixed fields from wrapping, and
  // start < identity_low_limit does the same for the last subtraction. If any test fails, the line
  // goes out without crc32.
  const bool whole = node->len >= sizeof(pci_setup_rom) - sizeof(setup_data) &&
                     rom->pcilen == node->len - (sizeof(pci_setup_rom) - sizeof(setup_data)) &&
                     start < identity_low_limit && rom->pcilen <= identity_low_limit - start;
  if (whole)
    report_hex(&line, "crc32", crc32_update(0, rom->romdata, rom->pcilen));
  report_emit(&line, report_serial);
}

}  // namespace orvex::kernel
