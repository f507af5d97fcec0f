/*
 * Sets up COM1 for 115200 baud, 8N1, without interrupts, and writes text to it byte by byte.
 */
#include "kernel/serial.h"

#include "kernel/arch.h"
#include "orvex/uart_16550.h"

namespace orvex::kernel {

using namespace orvex::uart;

namespace {

constexpr u8 divisor_115200 = clock_baud / 115200;
constexpr u32 transmit_wait_limit = 100'000;  // a missing UART must not hang the report

}  // namespace

void serial_init() {
  outb(com1_base + reg_ier, 0);
  // While DLAB is set, the next two registers hold the divisor's low and high bytes; writing
  // lcr_8n1 clears it and makes them data and interrupt enable again.
  outb(com1_base + reg_lcr, lcr_dlab);
  outb(com1_base + reg_data, divisor_115200);
  outb(com1_base + reg_ier, 0);
  outb(com1_base + reg_lcr, lcr_8n1);
  outb(com1_base + reg_fcr, fcr_enable_clear);
  outb(com1_base + reg_mcr, mcr_dtr_rts);
}

void serial_write(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // When the limit runs out, the byte is written regardless and no error is returned.
    for (u32 wait = 0; wait < transmit_wait_limit && !(inb(com1_base + reg_lsr) & lsr_thr_empty); ++wait) {
    }
    outb(com1_base + reg_data, static_cast<u8>(text[i]));
  }
}

}  // namespace orvex::kernel
