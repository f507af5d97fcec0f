#pragma once
// The setup's early serial console, picked from "earlyprintk=" or "console=".
#include "orvex/types.h"

namespace orvex {

void early_console_pick();
void uart_early_program(u16 port, int rate);

}  // namespace orvex
