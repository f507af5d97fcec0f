#pragma once
// Canaries for the relocation lists: each checks one kind of relocated field
// against an address taken relative to RIP, which is right wherever the
// kernel proper runs.
#include "orvex/types.h"

namespace orvex::kernel {

struct reloc_canary_result {
  bool list64;   // absolute 64-bit fields, in the data and in the per-processor segment
  bool list32;   // sign-extended 32-bit absolute references
  bool inverse;  // RIP-relative references to the zero-based per-processor segment
  bool table;    // calls through a relocated table of function pointers
};

reloc_canary_result check_reloc_canaries();

}  // namespace orvex::kernel
