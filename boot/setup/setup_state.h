#pragma once
// The real-mode setup's shared state: boot_params as it is built, the heap
// and the console. Every global lives in the zeroed data, which the entry
// clears; host tests call setup_state_reset() instead.
#include "orvex/boot_params.h"
#include "orvex/types.h"

namespace orvex {

extern boot_params setup_boot_params;

// The setup heap: [setup_heap_next, setup_heap_end) as segment offsets.
extern u32 setup_heap_next;
extern u32 setup_heap_end;

// I/O base of the serial console; 0 while there is none.
extern u32 setup_serial_base;

// Clears the state the entry would clear and fills the heap bounds with
// their start values (host tests).
void setup_state_reset();

// heap_free(n): the heap still holds n bytes.
bool setup_heap_free(u32 bytes);
// Aligns the heap's next position, takes count * size bytes, returns the
// aligned position (a segment offset).
u32 setup_heap_take(u32 count, u32 size, u32 alignment);

// The command line's address as the real-mode code reads it.
inline u32 setup_cmdline_address() { return setup_boot_params.hdr.cmd_line_ptr; }
// Real-mode addressing reaches below 1 MiB only.
inline constexpr u32 setup_cmdline_reach = 0xF'FFFF;
inline bool setup_cmdline_readable() { return setup_cmdline_address() <= setup_cmdline_reach; }

}  // namespace orvex
