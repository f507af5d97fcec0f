#include "kernel/serial.h"

#include "kernel/arch.h"

namespace orvex::kernel {
namespace {

// 16550 registers, as offsets from the base
constexpr u16 uart_data = 0;       // DLL while DLAB is set
constexpr u16 uart_ier = 1;        // DLM while DLAB is set
constexpr u16 uart_fcr = 2;
constexpr u16 uart_lcr = 3;
constexpr u16 uart_mcr = 4;
constexpr u16 uart_lsr = 5;
constexpr u8 lcr_dlab = 0x80;
constexpr u8 lcr_8n1 = 0x03;
constexpr u8 fcr_enable_clear = 0x07;
constexpr u8 mcr_dtr_rts = 0x03;
constexpr u8 lsr_thr_empty = 0x20;
constexpr u8 divisor_115200 = 1;
constexpr u32 transmit_wait_limit = 100'000;  // a missing UART must not hang the report

}  // namespace

void serial_init() {
  outb(com1_base + uart_ier, 0);
  outb(com1_base + uart_lcr, lcr_dlab);
  outb(com1_base + uart_data, divisor_115200);
  outb(com1_base + uart_ier, 0);
  outb(com1_base + uart_lcr, lcr_8n1);
  outb(com1_base + uart_fcr, fcr_enable_clear);
  outb(com1_base + uart_mcr, mcr_dtr_rts);
}

void serial_write(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    for (u32 wait = 0; wait < transmit_wait_limit && !(inb(com1_base + uart_lsr) & lsr_thr_empty); ++wait) {
    }
    outb(com1_base + uart_data, static_cast<u8>(text[i]));
  }
}

}  // namespace orvex::kernel
