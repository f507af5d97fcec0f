#pragma once
// The rules both serial consoles (the decompressor's and the real-mode
// setup's) follow over the 16550 of orvex/uart_16550.h: which ports and rates
// they take, and the one rule for turning rates into divisors and back: no
// divisor is ever 0, in either direction.
#include "orvex/types.h"
#include "orvex/uart_16550.h"

namespace orvex {

inline constexpr int uart_default_baud = 9600;
inline constexpr u32 uart_ready_polls = 0xFFFF;
inline constexpr u16 uart_ports[2] = {uart::com1_base, uart::com2_base};  // ttyS0, ttyS1

// A port whose eight registers fit the 16-bit I/O space: a larger one would
// be cut into another device's ports.
constexpr bool uart_port_usable(u64 port) { return port != 0 && port <= 0x10000 - uart::register_span; }

// The divisor for a rate: rates of 0 or below use the default rate, rates
// above the UART clock use divisor 1, and very slow ones the largest divisor.
constexpr u16 uart_divisor_for(int baud) {
  if (baud <= 0)
    baud = uart_default_baud;
  const u32 divisor = uart::clock_baud / static_cast<u32>(baud);
  if (divisor == 0)
    return 1;
  return divisor > 0xFFFF ? 0xFFFF : static_cast<u16>(divisor);
}

// The rate a programmed divisor latch stands for; an unprogrammed latch
// (0) stands for the default rate.
constexpr int uart_baud_from_divisor(u32 divisor) {
  return divisor == 0 ? uart_default_baud : static_cast<int>(uart::clock_baud / divisor);
}

}  // namespace orvex
