#pragma once
// Segment descriptors and selectors of the flat GDTs the programs load. The
// image's boot GDT and the kernel proper's GDT share one slot layout.
// Assembly reads them through the generated orvex/x86_facts_asm.h.
#include <stddef.h>

#include "orvex/desc_ptr.h"
#include "orvex/types.h"

namespace orvex {

// Fields of an 8-byte code, data or system descriptor.
inline constexpr u64 desc_limit_low_max = 0xffffull;       // limit bits 0..15
inline constexpr u64 desc_limit_high_max = 0xfull << 48;   // limit bits 16..19
inline constexpr u64 desc_accessed = 1ull << 40;
inline constexpr u64 desc_readable = 1ull << 41;           // code: readable
inline constexpr u64 desc_writable = 1ull << 41;           // data: writable
inline constexpr u64 desc_executable = 1ull << 43;
inline constexpr u64 desc_code_data = 1ull << 44;          // S: code or data, not system
inline constexpr u64 desc_present = 1ull << 47;
inline constexpr u64 desc_long = 1ull << 53;               // L: 64-bit code
inline constexpr u64 desc_default_32 = 1ull << 54;         // D/B: 32-bit operands
inline constexpr u64 desc_granularity_4k = 1ull << 55;     // G: limit in 4 KiB units
inline constexpr u64 desc_type_tss_available = 0x9ull << 40;

inline constexpr u64 desc_limit_4g = desc_limit_low_max | desc_limit_high_max | desc_granularity_4k;

// Base 0 and a 4 GiB limit: flat 32-bit code, 64-bit code and data.
inline constexpr u64 gdt_code32_descriptor =
    desc_limit_4g | desc_default_32 | desc_present | desc_code_data | desc_executable | desc_readable;
inline constexpr u64 gdt_code64_descriptor =
    desc_limit_4g | desc_long | desc_present | desc_code_data | desc_executable | desc_readable;
inline constexpr u64 gdt_data_descriptor = desc_limit_4g | desc_default_32 | desc_present | desc_code_data | desc_writable;
// The low half of an available 64-bit TSS at base 0, there only so the task
// register can be loaded.
inline constexpr u64 gdt_tss_descriptor_low = desc_granularity_4k | desc_present | desc_type_tss_available;

// The encodings as the processor manuals print them.
static_assert(gdt_code32_descriptor == 0x00cf'9a00'0000'ffff);
static_assert(gdt_code64_descriptor == 0x00af'9a00'0000'ffff);
static_assert(gdt_data_descriptor == 0x00cf'9200'0000'ffff);
static_assert(gdt_tss_descriptor_low == 0x0080'8900'0000'0000);

// Selectors of the shared slot layout: slot n at n * 8, privilege 0.
inline constexpr u16 gdt_selector_code32 = 0x08;
inline constexpr u16 gdt_selector_code64 = 0x10;
inline constexpr u16 gdt_selector_data = 0x18;
inline constexpr u16 gdt_selector_tss = 0x20;

// The type-and-attributes byte of an IDT gate. A 64-bit gate in long mode
// and a 32-bit gate in protected mode share the type values.
inline constexpr u8 gate_type_interrupt64 = 0xE;  // clears the interrupt flag on entry
inline constexpr u8 gate_type_trap64 = 0xF;       // leaves the interrupt flag as it is
inline constexpr u8 gate_type_interrupt32 = gate_type_interrupt64;
inline constexpr u8 gate_present = 0x80;

// A 64-bit IDT gate.
struct idt_bits {
  u16 ist : 3;
  u16 zero : 5;
  u16 type : 5;  // gate_type_*
  u16 dpl : 2;
  u16 p : 1;
};
static_assert(sizeof(idt_bits) == 2);

struct gate_struct {
  u16 offset_low;
  u16 segment;
  idt_bits bits;
  u16 offset_middle;
  u32 offset_high;
  u32 reserved;
};
static_assert(sizeof(gate_struct) == 16);
static_assert(offsetof(gate_struct, segment) == 2);
static_assert(offsetof(gate_struct, bits) == 4);
static_assert(offsetof(gate_struct, offset_middle) == 6);
static_assert(offsetof(gate_struct, offset_high) == 8);
static_assert(offsetof(gate_struct, reserved) == 12);

}  // namespace orvex
