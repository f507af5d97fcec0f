#include "kernel/pci_bridge_report.h"

#include "kernel/arch.h"
#include "kernel/report.h"

namespace orvex::kernel {

namespace {

constexpr u16 pci_config_address = 0xcf8;
constexpr u16 pci_config_data = 0xcfc;
constexpr u32 pci_config_enable = 1u << 31;
constexpr u32 pci_devices = 32;
constexpr u32 pci_functions = 8;
constexpr u32 pci_command_dword = 0x04;  // command (low half), status
constexpr u32 pci_class_dword = 0x08;    // revision, interface, class word (high half)
constexpr u32 pci_header_dword = 0x0c;   // header type in byte 2
constexpr u32 pci_header_multifunction = 0x80;
constexpr u16 pci_class_bridge_pci = 0x0604;
constexpr u32 pci_absent = 0xffff'ffff;

u32 config_read(u32 dev, u32 fn, u32 offset) {
  outl(pci_config_address, pci_config_enable | dev << 11 | fn << 8 | offset);
  return inl(pci_config_data);
}

}  // namespace

void report_pci_bridges() {
  u32 index = 0;
  for (u32 dev = 0; dev < pci_devices; ++dev) {
    if (config_read(dev, 0, 0) == pci_absent) continue;
    const bool multi = (config_read(dev, 0, pci_header_dword) >> 16) & pci_header_multifunction;
    for (u32 fn = 0; fn < (multi ? pci_functions : 1); ++fn) {
      if (config_read(dev, fn, 0) == pci_absent) continue;
      if ((config_read(dev, fn, pci_class_dword) >> 16) != pci_class_bridge_pci) continue;
      report_line line;
      report_begin_indexed(&line, "bridge", index++);
      report_dec(&line, "dev", dev);
      report_dec(&line, "fn", fn);
      report_hex(&line, "command", config_read(dev, fn, pci_command_dword) & 0xffff);
      report_emit(&line, report_serial);
    }
  }
}

}  // namespace orvex::kernel
