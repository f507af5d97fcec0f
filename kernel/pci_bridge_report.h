#pragma once
// The PCI-to-PCI bridges on the root bus, read through configuration
// mechanism 1, so that a test can see whether bus mastering was left on.
#include "orvex/types.h"

namespace orvex::kernel {

// "KP bridge.<i> dev=<dec> fn=<dec> command=<hex>" for each bridge on bus 0.
void report_pci_bridges();

}  // namespace orvex::kernel
