#pragma once
// The 16550 serial console of the decompressor.
#include "boot/lib/uart_rate.h"
#include "orvex/types.h"
#include "orvex/uart_16550.h"

namespace orvex {

// I/O base of the serial console; 0 while no serial console is configured.
extern u32 serial_console_base;
// No serial console.
void serial_console_reset();

// A port whose eight registers fit the 16-bit I/O space.
inline bool serial_port_usable(u64 port) { return uart_port_usable(port); }

// The divisor for a rate; rates above the UART clock use divisor 1 and rates
// of 0 or below the default rate's divisor, so no divisor is ever 0.
u16 serial_divisor_for(int baud);

void serial_put_char(char c);
void serial_port_setup(int port, int baud);

}  // namespace orvex
