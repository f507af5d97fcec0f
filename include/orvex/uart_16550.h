#pragma once
// The 16550 UART's registers and bits, as offsets from its I/O base, for
// every program that drives or models one.
#include "orvex/types.h"

namespace orvex::uart {

inline constexpr u16 com1_base = 0x3F8;
inline constexpr u16 com2_base = 0x2F8;

inline constexpr u16 reg_data = 0;       // transmit holding / divisor latch low
inline constexpr u16 reg_ier = 1;        // interrupt enable / divisor latch high
inline constexpr u16 reg_fcr = 2;        // FIFO control
inline constexpr u16 reg_lcr = 3;        // line control
inline constexpr u16 reg_mcr = 4;        // modem control
inline constexpr u16 reg_lsr = 5;        // line status
inline constexpr u16 register_span = 8;  // registers 0..7 from the base

inline constexpr u8 lcr_8n1 = 0x03;
inline constexpr u8 lcr_dlab = 0x80;
inline constexpr u8 fcr_enable_clear = 0x07;  // FIFOs on, both cleared
inline constexpr u8 fcr_trigger_14 = 0xC0;    // receive interrupt at 14 bytes
inline constexpr u8 mcr_dtr_rts = 0x03;
inline constexpr u8 lsr_thr_empty = 0x20;  // the transmit register takes a byte
inline constexpr u8 lsr_tx_idle = 0x40;    // and the shift register is empty too

inline constexpr u32 clock_baud = 115200;  // the rate of divisor 1

}  // namespace orvex::uart
