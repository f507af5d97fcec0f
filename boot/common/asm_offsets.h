#pragma once
// For files compiled to assembly only, never linked: each DEFINE or SYMBOL
// becomes a line "->NAME value" that gen_asm_offsets.py turns into a #define,
// so assembly never types a record offset or a constant C++ already has.
#include <stddef.h>

namespace orvex {

// A value goes out in four 16-bit pieces: an immediate operand is printed
// only when it fits a sign-extended 32-bit field.
constexpr unsigned asm_offsets_piece(unsigned long long value, int index) {
  return (value >> (16 * index)) & 0xffff;
}

}  // namespace orvex

#define DEFINE(name, value)                                                                   \
  asm volatile(                                                                               \
      "\n.ascii \"->" #name " %c0 %c1 %c2 %c3\"" ::"i"(::orvex::asm_offsets_piece(value, 0)), \
      "i"(::orvex::asm_offsets_piece(value, 1)), "i"(::orvex::asm_offsets_piece(value, 2)),   \
      "i"(::orvex::asm_offsets_piece(value, 3)))
#define SYMBOL(name, symbol) asm volatile("\n.ascii \"->" #name " %c0\"" ::"i"(&(symbol)))
