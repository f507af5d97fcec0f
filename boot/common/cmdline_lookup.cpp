#include "boot/common/cmdline_lookup.h"

#include "boot/lib/cmdline.h"
#include "orvex/boot_params.h"

namespace orvex {

u64 boot_cmdline_address() {
  // Without a record there is no command line either.
  if (boot_params_ptr == nullptr)
    return 0;
  return boot_params_cmd_line_ptr(boot_params_ptr);
}

int cmdline_find_value(const char *option, char *buffer, int size) {
  return cmdline_find_value_at(boot_cmdline_address(), option, buffer, size);
}

int cmdline_find_flag(const char *option) {
  return cmdline_find_flag_at(boot_cmdline_address(), option);
}

}  // namespace orvex
