#pragma once
// Chooses the serial console from "earlyprintk=" or, failing that, "console=".

namespace orvex {

void early_console_setup();

}  // namespace orvex
