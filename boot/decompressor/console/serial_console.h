#pragma once
// The 16550 serial console of the decompressor.
#include "boot/lib/uart_rate.h"
#include "orvex/types.h"

namespace orvex {

// I/O base of the serial console; 0 while no serial console is configured.
extern u32 serial_console_base;
// No serial console.
void serial_console_reset();

namespace uart {
inline constexpr u16 reg_data = 0;         // transmit holding / divisor latch low
inline constexpr u16 reg_ier = 1;          // interrupt enable / divisor latch high
inline constexpr u16 reg_fcr = 2;          // FIFO control
inline constexpr u16 reg_lcr = 3;          // line control
inline constexpr u16 reg_mcr = 4;          // modem control
inline constexpr u16 reg_lsr = 5;          // line status
inline constexpr u16 register_span = 8;    // registers 0..7 from the base
inline constexpr u8 lcr_8n1 = 0x03;
inline constexpr u8 lcr_dlab = 0x80;
inline constexpr u8 mcr_dtr_rts = 0x03;
inline constexpr u8 lsr_thr_empty = 0x20;
inline constexpr u32 clock_baud = 115200;  // divisor 1
inline constexpr int default_baud = 9600;
inline constexpr u16 default_port = 0x3F8;
inline constexpr u32 ready_polls = 0xFFFF;
}  // namespace uart

// A port whose eight registers fit the 16-bit I/O space.
inline bool serial_port_usable(u64 port) { return uart_port_usable(port); }

// The divisor for a rate; rates above the UART clock use divisor 1 and rates
// of 0 or below the default rate's divisor, so no divisor is ever 0.
u16 serial_divisor_for(int baud);

void serial_put_char(char c);
void serial_port_setup(int port, int baud);

}  // namespace orvex
