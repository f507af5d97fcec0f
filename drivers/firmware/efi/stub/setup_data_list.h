#pragma once
// Appending to the setup_data list from the stub, which sees physical memory
// through identity pointers.
#include "orvex/boot_params.h"

namespace orvex {

// Links node (next cleared) after the last node, or makes it the head. A list
// that does not end within setup_data_max_nodes (a loop a loader left) or
// already holds the node is left as it is and false is returned.
bool efi_setup_data_append(boot_params *bp, setup_data *node);

}  // namespace orvex
