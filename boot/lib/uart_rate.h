#pragma once
// The 16550 facts both serial consoles use (the decompressor's and the
// real-mode setup's), and the one rule for turning rates into divisors and
// back: no divisor is ever 0, in either direction.
#include "orvex/types.h"

namespace orvex {

inline constexpr u16 uart_reg_data = 0;  // transmit holding / divisor latch low
inline constexpr u16 uart_reg_ier = 1;   // interrupt enable / divisor latch high
inline constexpr u16 uart_reg_fcr = 2;
inline constexpr u16 uart_reg_lcr = 3;
inline constexpr u16 uart_reg_mcr = 4;
inline constexpr u16 uart_reg_lsr = 5;
inline constexpr u8 uart_lcr_8n1 = 0x03;
inline constexpr u8 uart_lcr_dlab = 0x80;
inline constexpr u8 uart_mcr_dtr_rts = 0x03;
inline constexpr u8 uart_lsr_thr_empty = 0x20;
inline constexpr u32 uart_clock_baud = 115200;  // divisor 1
inline constexpr int uart_default_baud = 9600;
inline constexpr u32 uart_ready_polls = 0xFFFF;
inline constexpr u16 uart_register_span = 8;  // registers 0..7 from the base
inline constexpr u16 uart_ports[2] = {0x3F8, 0x2F8};  // ttyS0, ttyS1

// A port whose eight registers fit the 16-bit I/O space: a larger one would
// be cut into another device's ports.
constexpr bool uart_port_usable(u64 port) { return port != 0 && port <= 0x10000 - uart_register_span; }

// The divisor for a rate: rates of 0 or below use the default rate, rates
// above the UART clock use divisor 1, and very slow ones the largest divisor.
constexpr u16 uart_divisor_for(int baud) {
  if (baud <= 0)
    baud = uart_default_baud;
  const u32 divisor = uart_clock_baud / static_cast<u32>(baud);
  if (divisor == 0)
    return 1;
  return divisor > 0xFFFF ? 0xFFFF : static_cast<u16>(divisor);
}

// The rate a programmed divisor latch stands for; an unprogrammed latch
// (0) stands for the default rate.
constexpr int uart_baud_from_divisor(u32 divisor) {
  return divisor == 0 ? uart_default_baud : static_cast<int>(uart_clock_baud / divisor);
}

}  // namespace orvex
