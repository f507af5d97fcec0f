#pragma once
// The in-place command-line scanners, written once over a byte reader so that
// flat-memory code and the real-mode setup (which reads through a segment)
// share them. They copy nothing and need no memory but the caller's buffer.
//
// A reader presents the scan window: reader.length() bytes from the command
// line's start, reader.at(i) the byte i places after it. A NUL ends the
// command line earlier; without one it ends with the window.
#include "orvex/types.h"

namespace orvex {

// The window ends where the 64 KiB segment holding the command line ends: at
// its address rounded down to 16, plus 64 KiB.
inline constexpr u32 cmdline_window_size = 0x1'0000;
inline constexpr u32 cmdline_window_align = 16;

constexpr u32 cmdline_window_length(u64 address) {
  return cmdline_window_size - static_cast<u32>(address & (cmdline_window_align - 1));
}

// Every byte from 0x01 to 0x20 separates words; bytes from 0x80 up belong to
// words.
inline constexpr u8 cmdline_separator_max = 0x20;

// Value of the last word option=value: its full length (it may exceed
// size - 1; an empty value gives 0), or -1 when no word matched. The buffer
// receives the value cut to size - 1 bytes and a NUL (an empty string when
// nothing matched); with size 0 it is not touched.
template <typename Reader>
int cmdline_scan_value(const Reader &reader, const char *option, char *buffer, int size) {
  enum class state { word_start, compare, skip, copy };
  const u8 *const wanted = reinterpret_cast<const u8 *>(option);
  state current = state::word_start;
  u32 matched = 0;
  int result = -1;
  int copied = 0;
  const u32 length = reader.length();
  for (u32 i = 0; i < length; ++i) {
    const u8 c = reader.at(i);
    if (c == 0)
      break;
    const bool separator = c <= cmdline_separator_max;
    switch (current) {
      case state::word_start:
        if (separator)
          break;
        current = state::compare;
        matched = 0;
        [[fallthrough]];
      case state::compare:
        if (wanted[matched] == 0 && c == '=') {
          current = state::copy;
          result = 0;
          copied = 0;
        } else if (separator) {
          current = state::word_start;
        } else if (c != wanted[matched]) {
          current = state::skip;
        } else {
          ++matched;
        }
        break;
      case state::skip:
        if (separator)
          current = state::word_start;
        break;
      case state::copy:
        if (separator) {
          current = state::word_start;
          break;
        }
        if (size > 0 && result < size - 1)
          buffer[copied++] = static_cast<char>(c);
        ++result;
        break;
    }
  }
  // A negative size is treated like 0: there is no room to write to.
  if (size > 0)
    buffer[copied] = 0;
  return result;
}

// 1-based byte position of the first word equal to option, or 0 when there
// is none. An empty option never matches; a word cut off by the window's end
// does not count.
template <typename Reader>
int cmdline_scan_flag(const Reader &reader, const char *option) {
  enum class state { word_start, compare, skip };
  const u8 *const wanted = reinterpret_cast<const u8 *>(option);
  state current = state::word_start;
  u32 matched = 0;
  int word_position = 0;
  const u32 length = reader.length();
  for (u32 i = 0; i < length; ++i) {
    const u8 c = reader.at(i);
    const bool word_ends = c <= cmdline_separator_max;  // a separator or the NUL
    switch (current) {
      case state::word_start:
        if (c == 0)
          return 0;
        if (word_ends)
          break;
        word_position = static_cast<int>(i) + 1;
        matched = 0;
        current = state::compare;
        [[fallthrough]];
      case state::compare:
        if (wanted[matched] == 0) {
          if (word_ends)
            return word_position;
          current = state::skip;
        } else if (c == 0) {
          return 0;
        } else if (word_ends) {
          current = state::word_start;
        } else if (c != wanted[matched]) {
          current = state::skip;
        } else {
          ++matched;
        }
        break;
      case state::skip:
        if (c == 0)
          return 0;
        if (word_ends)
          current = state::word_start;
        break;
    }
  }
  return 0;
}

}  // namespace orvex
