// The machine side of the port seam: one instruction per routine.
#include "boot/common/port_io.h"

namespace orvex {

u8 port_read_u8(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_write_u8(u8 value, u16 port) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void port_write_u16(u16 value, u16 port) {
  asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

}  // namespace orvex
