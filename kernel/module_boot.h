#pragma once
// The kernel proper's module run at boot: the modules the initial RAM disk
// lists are loaded in order, each attempt reported, and the loaded ones are
// unloaded again in reverse order before the report ends.
#include "orvex/boot_params.h"

namespace orvex::kernel {

// The list file in the RAM disk's cpio archive: one module per line, its
// path then its load parameters.
inline constexpr char module_list_name[] = "modules.list";
// "module.sig_enforce=1" on the command line refuses unsigned modules.
inline constexpr char module_sig_enforce_option[] = "module.sig_enforce";

// False when the module area or the trusted key could not be set up.
bool module_boot_run(const boot_params *bp);

}  // namespace orvex::kernel
