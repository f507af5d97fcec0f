#pragma once
// Character classes of ISO 8859-1, one flag byte per code.
#include "orvex/types.h"

namespace orvex {

inline constexpr u8 char_class_upper = 0x01;
inline constexpr u8 char_class_lower = 0x02;
inline constexpr u8 char_class_digit = 0x04;
inline constexpr u8 char_class_control = 0x08;
inline constexpr u8 char_class_punct = 0x10;
inline constexpr u8 char_class_space = 0x20;
inline constexpr u8 char_class_hex_letter = 0x40;
inline constexpr u8 char_class_hard_space = 0x80;

inline constexpr unsigned int char_class_table_size = 256;
extern const u8 char_class_table[char_class_table_size];

inline u8 char_class(char c) {
  return char_class_table[static_cast<u8>(c)];
}

// White space is 0x09-0x0D, the blank and the no-break space 0xA0.
inline bool is_space(char c) {
  return (char_class(c) & char_class_space) != 0;
}

}  // namespace orvex
