#pragma once
// For the files compiled to assembly only, never linked, from which
// gen_asm_offsets.py makes a header of #defines: each DEFINE or SYMBOL below
// becomes a line "->NAME value" in the assembly output, so no record offset
// or constant is typed twice.

// A value goes out in four 16-bit pieces: an immediate operand is printed
// only when it fits a sign-extended 32-bit field.
#define DEFINE(name, value)                                                                        \
  asm volatile("\n.ascii \"->" #name " %c0 %c1 %c2 %c3\"" ::"i"(::asm_define_piece(value, 0)),    \
               "i"(::asm_define_piece(value, 1)), "i"(::asm_define_piece(value, 2)),               \
               "i"(::asm_define_piece(value, 3)))
#define SYMBOL(name, symbol) asm volatile("\n.ascii \"->" #name " %c0\"" ::"i"(&(symbol)))

constexpr unsigned asm_define_piece(unsigned long long value, int index) {
  return (value >> (16 * index)) & 0xffff;
}
