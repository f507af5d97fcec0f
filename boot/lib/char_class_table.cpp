/*
 * Assigns class bits to each byte code, so that a character test can be one lookup and a mask. The
 * lower half follows ASCII and the upper half Latin-1, with 0x80 to 0x9F in no class. The index
 * must be the unsigned byte value, since a negative char would point before the table.
 */
#include "boot/lib/ctype.h"

namespace orvex {

namespace {
constexpr u8 C = char_class_control;
constexpr u8 S = char_class_space;
constexpr u8 U = char_class_upper;
constexpr u8 L = char_class_lower;
constexpr u8 D = char_class_digit;
constexpr u8 P = char_class_punct;
// Set just for A to F and a to f, on top of the letter's case bit; the digits lack it, so a
// hexadecimal test has to accept D as well.
constexpr u8 X = char_class_hex_letter;
// Marks 0x20 and 0xA0, while the white space from 0x09 to 0x0D carries the control bit instead.
constexpr u8 H = char_class_hard_space;
}  // namespace

// Sixteen codes a row, from 0x00.
const u8 char_class_table[char_class_table_size] = {
    C, C, C, C, C, C, C, C, C, C | S, C | S, C | S, C | S, C | S, C, C,  // 0x00
    C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C,                      // 0x10
    S | H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,                  // 0x20
    D, D, D, D, D, D, D, D, D, D, P, P, P, P, P, P,                      // 0x30
    P, U | X, U | X, U | X, U | X, U | X, U | X, U, U, U, U, U, U, U, U, U,  // 0x40
    U, U, U, U, U, U, U, U, U, U, U, P, P, P, P, P,                      // 0x50
    P, L | X, L | X, L | X, L | X, L | X, L | X, L, L, L, L, L, L, L, L, L,  // 0x60
    L, L, L, L, L, L, L, L, L, L, L, P, P, P, P, C,                      // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      // 0x90
    S | H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,                  // 0xA0
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,                      // 0xB0
    U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,                      // 0xC0
    U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,                      // 0xD0
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,                      // 0xE0
    L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,                      // 0xF0
};

}  // namespace orvex
