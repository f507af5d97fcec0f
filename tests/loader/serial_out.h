/*
 * Sends text to the first serial port by port I/O. Strings, hex and decimal numbers all end in
 * putc, which busy-waits for room before each byte. serial_init must run first, as it sets the
 * speed and frame format.
 */
#pragma once
// COM1 output for the test programs QEMU starts directly (the test loader and
// the setup shim): polled, 115200 baud, nothing else set up.
#include "orvex/types.h"
#include "orvex/uart_16550.h"

namespace orvex::test_loader {

inline void outb(u16 port, u8 value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline u8 inb(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

inline constexpr u16 com1 = uart::com1_base;

// While lcr_dlab is set, the data and IER offsets reach the divisor's low and high bytes, so the
// second IER write is the divisor's high byte. Writing lcr_8n1 switches them back.
inline void serial_init() {
  outb(com1 + uart::reg_ier, 0x00);  // no interrupts
  outb(com1 + uart::reg_lcr, uart::lcr_dlab);
  outb(com1 + uart::reg_data, uart::clock_baud / 115200);
  outb(com1 + uart::reg_ier, 0x00);
  outb(com1 + uart::reg_lcr, uart::lcr_8n1);
  outb(com1 + uart::reg_fcr, uart::fcr_enable_clear | uart::fcr_trigger_14);
}

inline void putc(char c) {
  while (!(inb(com1 + uart::reg_lsr) & uart::lsr_thr_empty)) {
  }
  outb(com1 + uart::reg_data, static_cast<u8>(c));
}

inline void puts(const char *s) {
  while (*s) putc(*s++);
}

inline void put_hex(u64 value) {
  puts("0x");
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    unsigned digit = static_cast<unsigned>(value >> shift) & 0xF;
    // Skips leading zeros; the shift == 0 case still gives 0x0 for zero.
    if (digit || started || shift == 0) {
      putc("0123456789abcdef"[digit]);
      started = true;
    }
  }
}

inline void put_dec(u32 value) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) putc(buf[--n]);
}

}  // namespace orvex::test_loader
