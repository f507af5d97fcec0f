#pragma once
// The PCI configuration space's header fields and codes, for every program
// that reads, writes or models one.
#include "orvex/types.h"

namespace orvex::pci {

// Offsets in a function's configuration header.
inline constexpr u32 reg_vendor_id = 0x00;   // 16 bits; all ones where no function answers
inline constexpr u32 reg_device_id = 0x02;   // 16 bits
inline constexpr u32 reg_command = 0x04;     // 16 bits, the status word above it
inline constexpr u32 reg_revision = 0x08;    // revision, interface, then the class word
inline constexpr u32 reg_class_word = 0x0a;  // base class and subclass
inline constexpr u32 reg_header_type = 0x0e;

inline constexpr u16 command_bus_master = 1u << 2;
inline constexpr u8 header_multifunction = 0x80;

// Base class and subclass together, as the class word holds them.
inline constexpr u16 class_network_ethernet = 0x0200;
inline constexpr u16 class_display_vga = 0x0300;
inline constexpr u16 class_bridge_pci = 0x0604;

// Configuration mechanism #1 through I/O ports.
inline constexpr u16 config_address_port = 0xcf8;
inline constexpr u16 config_data_port = 0xcfc;
inline constexpr u32 config_enable = 1u << 31;
inline constexpr u32 devices_per_bus = 32;
inline constexpr u32 functions_per_device = 8;

}  // namespace orvex::pci
