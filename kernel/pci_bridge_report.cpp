/*
 * Walks the devices and functions of bus 0 and writes one serial line, with the command register,
 * for each PCI-to-PCI bridge. Each field comes through config_read, which selects a dword at the
 * address port and then reads the data port, so nothing else may use these ports between the two.
 */
#include "kernel/pci_bridge_report.h"

#include "kernel/arch.h"
#include "kernel/report.h"
#include "orvex/pci_config.h"

namespace orvex::kernel {

namespace {

constexpr u32 pci_absent = 0xffff'ffff;

// Mechanism #1 reads whole dwords: the field at offset sits offset % 4 bytes in.
u32 dword_of(u32 offset) { return offset & ~3u; }
u32 shift_of(u32 offset) { return (offset & 3u) * 8; }

u32 config_read(u32 dev, u32 fn, u32 offset) {
  outl(pci::config_address_port, pci::config_enable | dev << 11 | fn << 8 | dword_of(offset));
  return inl(pci::config_data_port) >> shift_of(offset);
}

}  // namespace

void report_pci_bridges() {
  u32 index = 0;
  for (u32 dev = 0; dev < pci::devices_per_bus; ++dev) {
    if (config_read(dev, 0, pci::reg_vendor_id) == pci_absent)
      continue;
    // Function 0 tells whether the others are worth probing; a single-function device may answer
    // at other function numbers too and would be listed twice.
    const bool multi = config_read(dev, 0, pci::reg_header_type) & pci::header_multifunction;
    for (u32 fn = 0; fn < (multi ? pci::functions_per_device : 1); ++fn) {
      if (config_read(dev, fn, pci::reg_vendor_id) == pci_absent)
        continue;
      if ((config_read(dev, fn, pci::reg_class_word) & 0xffff) != pci::class_bridge_pci)
        continue;
      report_line line;
      report_begin_indexed(&line, "bridge", index++);
      report_dec(&line, "dev", dev);
      report_dec(&line, "fn", fn);
      // config_read shifts but does not mask, so the status half of the dword has to be cut off
      // here.
      report_hex(&line, "command", config_read(dev, fn, pci::reg_command) & 0xffff);
      report_emit(&line, report_serial);
    }
  }
}

}  // namespace orvex::kernel
