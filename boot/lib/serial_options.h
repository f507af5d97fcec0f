#pragma once
// The serial console's command-line grammar, read the same way by the
// decompressor and the real-mode setup: the values of "earlyprintk=" and
// "console=" (each caller finds the value its own way and programs the UART
// itself).
#include "orvex/types.h"

namespace orvex {

struct serial_choice {
  u64 port;  // 0: the value names no serial port
  int baud;
};

// "serial[,0xPORT|,ttySn][,RATE]", "ttySn[,RATE]" and ",ttySn...": ttyS1 is
// the second port, every other digit the first; no rate (or 0) is 9600.
serial_choice serial_choice_from_earlyprintk(const char *value);

// "uart8250,io,PORT[,RATE]" or "uart,io,PORT[,RATE]": true with *port set and
// *rate pointing at the rate's text, or nullptr when none follows (the caller
// reads the rate back from the UART). False for any other form.
bool serial_port_from_console(const char *value, u64 *port, const char **rate);

// A rate as written: automatic base; 0 or no digits give the default rate,
// rates above the UART clock the clock's.
int serial_rate_from_text(const char *text);

}  // namespace orvex
