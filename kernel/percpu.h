#pragma once
// The per-processor area: linked at 0 and reached through GS. Its first 48
// bytes are fixed: compiled code built with the stack protector reads the
// canary at %gs:40, so the canary sits at offset 40 of the area. Every other
// per-processor variable follows, its symbol's value being its offset.
#include "orvex/types.h"

namespace orvex::kernel {

inline constexpr u32 percpu_canary_offset = 40;

struct fixed_percpu_data {
  u8 reserved[percpu_canary_offset];
  u64 stack_canary;
};
static_assert(sizeof(fixed_percpu_data) == 48);

// Points GS at the area's relocated address, fills this_cpu_off and the
// canary. Runs once, on the boot processor, in the high half.
void percpu_init();

}  // namespace orvex::kernel

// The processor's own per-processor base: this_cpu_off plus a variable's
// offset is the variable's address.
extern "C" orvex::u64 this_cpu_off;
