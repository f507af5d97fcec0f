#pragma once
// The one walk over the command line's parameters, shared by the option
// scans of both roads: a bare "--" ends the options, and what follows it
// belongs to the kernel proper's first program.
#include "boot/lib/args.h"
#include "boot/lib/string.h"

namespace orvex {

inline constexpr char cmdline_end_of_options[] = "--";

// Calls visit(char *param, char *value) for each parameter of the writable,
// terminated copy, in order; next_arg splits them in place (value is null
// without '=').
template <typename Visit>
void cmdline_walk(char *copy, Visit &&visit) {
  char *args = skip_spaces(copy);
  while (*args != '\0') {
    char *param;
    char *value;
    args = next_arg(args, &param, &value);
    if (value == nullptr && strcmp(param, cmdline_end_of_options) == 0)
      return;
    visit(param, value);
  }
}

}  // namespace orvex
