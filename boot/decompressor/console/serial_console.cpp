/*
 * Drives one UART by polling, with its port accesses going through port_io_ops. serial_port_setup
 * programs the line and stores the base last, so a refused port leaves the previous console state
 * alone; serial_put_char then reads that base for each character.
 */
#include "boot/decompressor/console/serial_console.h"

#include "boot/common/port_io.h"
#include "boot/lib/uart_rate.h"

namespace orvex {

u32 serial_console_base;

void serial_console_reset() { serial_console_base = 0; }

u16 serial_divisor_for(int baud) { return uart_divisor_for(baud); }

void serial_put_char(char c) {
  const u16 base = static_cast<u16>(serial_console_base);
  // The wait is bounded: after uart_ready_polls tries the byte is written anyway, so a port that
  // never reports ready cannot hang the boot.
  for (u32 polls = 0; polls < uart_ready_polls; ++polls) {
    if (port_io_ops.read_u8(base + uart::reg_lsr) & uart::lsr_thr_empty)
      break;
    __builtin_ia32_pause();
  }
  port_io_ops.write_u8(static_cast<u8>(c), base + uart::reg_data);
}

void serial_port_setup(int port, int baud) {
  // Sign extension turns a negative port into a huge u64, which the range check refuses.
  if (!serial_port_usable(static_cast<u64>(static_cast<s64>(port))))
    return;
  const u16 base = static_cast<u16>(port);
  port_io_ops.write_u8(uart::lcr_8n1, base + uart::reg_lcr);
  port_io_ops.write_u8(0x00, base + uart::reg_ier);
  port_io_ops.write_u8(0x00, base + uart::reg_fcr);
  port_io_ops.write_u8(uart::mcr_dtr_rts, base + uart::reg_mcr);

  const u16 divisor = serial_divisor_for(baud);
  const u8 lcr = port_io_ops.read_u8(base + uart::reg_lcr);
  // While DLAB is set, offsets 0 and 1 reach the divisor latch; left set, it would send characters
  // there too. Divisor 0x0180 goes out as 0x80, then 0x01.
  port_io_ops.write_u8(lcr | uart::lcr_dlab, base + uart::reg_lcr);
  port_io_ops.write_u8(divisor & 0xFF, base + uart::reg_data);
  port_io_ops.write_u8((divisor >> 8) & 0xFF, base + uart::reg_ier);
  port_io_ops.write_u8(lcr & ~uart::lcr_dlab, base + uart::reg_lcr);

  serial_console_base = base;
}

}  // namespace orvex
