#pragma once
// What both paging-depth switches share: the LA57 probe, the installation of
// the trampoline's copy, and the top-level table each direction makes current.
#include "orvex/types.h"

namespace orvex {

// A level-5 entry naming the level-4 table: present, writable, user,
// accessed, dirty.
inline constexpr u64 top_table_entry_flags = 0x67;

// The processor can translate with five levels (CPUID leaf 7, ECX LA57).
bool cpu_has_la57();

// Copies the first `bytes` of the trampoline to code, whose physical address
// is code_phys (below 4 GiB), and points the copy's far jump into the copy.
// bytes must cover the jump's operand.
void paging_trampoline_install(u8 *code, u64 code_phys, u64 bytes);

// Fills table as the level-5 table of a switch up: one entry, naming the
// level-4 table l4. The decompressor passes CR3 whole (its flag bits come
// along), the UEFI stub only its table address.
void paging_build_l5_top_table(u64 *table, u64 l4);

// The level-4 table a switch down keeps: the one the level-5 table's first
// entry names, with the address bits address_mask keeps.
u64 paging_l4_table_of(const u64 *l5_table, u64 address_mask);

}  // namespace orvex
