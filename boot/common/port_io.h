#pragma once
// Every port access of the decompressor goes through port_io_ops, so that a
// TDX guest can route it through the hypervisor instead of IN/OUT.
#include "orvex/types.h"

namespace orvex {

struct port_io_table {
  u8 (*read_u8)(u16 port);
  void (*write_u8)(u8 value, u16 port);
  void (*write_u16)(u16 value, u16 port);
};

// All entries are null until the decompressor driver installs the defaults;
// on the UEFI road they stay null.
extern port_io_table port_io_ops;
// No entries: port_io_ready() is false until a table is installed.
void port_io_reset();

// The default entries: one IN or OUT each (a link-time choice: the image has
// the instructions, host tests a scripted port bus).
u8 port_read_u8(u16 port);
void port_write_u8(u8 value, u16 port);
void port_write_u16(u16 value, u16 port);

inline void port_io_install_defaults() {
  port_io_ops.read_u8 = port_read_u8;
  port_io_ops.write_u8 = port_write_u8;
  port_io_ops.write_u16 = port_write_u16;
}

inline bool port_io_ready() {
  return port_io_ops.read_u8 != nullptr && port_io_ops.write_u8 != nullptr;
}

}  // namespace orvex
