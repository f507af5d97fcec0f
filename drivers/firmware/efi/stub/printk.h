#pragma once
// Text on the firmware console. Messages carry a level marker (0x01 and a
// digit) in front of their format; levels below efi_log_level are printed,
// with the "EFI stub: " prefix. Boot-services phase only.
#include "orvex/efi/efi_types.h"

#define EFI_ERR "\0013"
#define EFI_WARN "\0014"
#define EFI_INFO "\0016"
#define EFI_DEBUG "\0017"
// Continues a line: no prefix, never filtered.
#define EFI_CONT "\001c"

namespace orvex {

inline constexpr char efi_level_marker = '\001';
inline constexpr char efi_level_continuation = 'c';
inline constexpr s32 efi_log_level_default = 7;
inline constexpr s32 efi_log_level_quiet = 4;
inline constexpr s32 efi_log_level_debug = 10;
inline constexpr char efi_printk_prefix[] = "EFI stub: ";
inline constexpr char efi_printk_truncated[] = "[Message truncated]\n";
inline constexpr unsigned efi_printk_buffer_size = 256;
inline constexpr unsigned efi_write_text_buffer_units = 132;
// A chunk is sent once more than this many units are pending.
inline constexpr unsigned efi_write_text_flush_units = 125;

extern s32 efi_log_level;
void efi_printk_reset();  // the default level

// One NUL-terminated UCS-2 string to ConOut's OutputString.
efi_status_t efi_output_char16_string(const efi_char16_t *string);

// NUL-terminated UTF-8 to the console: LF becomes CR LF; malformed bytes show
// as the Latin-1 characters of the same value.
void efi_write_text(const char *text);

// 0 when filtered out, -1 when cut at 255 bytes, else the formatted length.
int efi_printk(const char *format, ...);

}  // namespace orvex
