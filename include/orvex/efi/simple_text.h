/*
 * Covers text output and key input on the firmware's console, whose protocol addresses the system
 * table holds as con_out and con_in. A program prints through output_string, and for input waits
 * on wait_for_key and then fetches the key with read_keystroke.
 */
#pragma once
// The text console protocols: output (OutputString) and input (key strokes).
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    efi_guid(0x387477c2, 0x69c7, 0x11d2, 0x8e39, 0x00a0'c969'723b);
inline constexpr efi_guid_t EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    efi_guid(0x387477c1, 0x69c7, 0x11d2, 0x8e39, 0x00a0'c969'723b);

struct efi_simple_text_output_protocol_64_t {
  u64 reset;
  // string must end with a NUL unit, and a new line needs both a carriage return and a line feed.
  efi_status_t(EFIAPI *output_string)(void *self, const efi_char16_t *string);
  u64 test_string;
  u64 query_mode;
  u64 set_mode;
  u64 set_attribute;
  u64 clear_screen;
  u64 set_cursor_position;
  u64 enable_cursor;
  // The address of a data record, not a function.
  u64 mode;
};
static_assert(offsetof(efi_simple_text_output_protocol_64_t, output_string) == 8);
static_assert(sizeof(efi_simple_text_output_protocol_64_t) == 80);

struct efi_simple_text_output_protocol_32_t {
  u32 reset;
  u32 output_string;
  u32 test_string;
  u32 query_mode;
  u32 set_mode;
  u32 set_attribute;
  u32 clear_screen;
  u32 set_cursor_position;
  u32 enable_cursor;
  u32 mode;
};
static_assert(offsetof(efi_simple_text_output_protocol_32_t, output_string) == 4);
static_assert(sizeof(efi_simple_text_output_protocol_32_t) == 40);

// Keys without a character, such as the arrows, come with unicode_char 0 and are told apart by
// scan_code.
struct efi_input_key_t {
  u16 scan_code;
  efi_char16_t unicode_char;
};
static_assert(sizeof(efi_input_key_t) == 4);

struct efi_simple_text_input_protocol_64_t {
  u64 reset;
  // Doesn't wait: with no key pending it returns EFI_NOT_READY and the caller has to try again.
  efi_status_t(EFIAPI *read_keystroke)(void *self, efi_input_key_t *key);
  // An event handle to wait on, not a function to call.
  u64 wait_for_key;
};
static_assert(offsetof(efi_simple_text_input_protocol_64_t, wait_for_key) == 16);

struct efi_simple_text_input_protocol_32_t {
  u32 reset;
  u32 read_keystroke;
  u32 wait_for_key;
};
static_assert(offsetof(efi_simple_text_input_protocol_32_t, wait_for_key) == 8);

}  // namespace orvex
