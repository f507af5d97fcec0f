#pragma once
// The image's UTF-16 load options as the UTF-8 kernel command line.
#include "orvex/efi/efi_types.h"

namespace orvex {

// EFI_LOAD_OPTION: Attributes, FilePathListLength, then the description.
inline constexpr u32 efi_load_option_header_size = 6;
inline constexpr u32 efi_load_option_attributes_allowed = 0x0000'1f09;

extern u8 efi_warned_load_option;
extern u8 efi_warned_optional_data;
void efi_load_options_reset();  // nothing warned yet

// When *options/*size hold a well-formed EFI_LOAD_OPTION (as some firmware
// passes), narrows them to its OptionalData (null when empty).
void efi_unwrap_load_option(const void **options, u32 *size);

// The command line in fresh EfiLoaderData pool, at most efi_cmdline_max bytes
// and a NUL, cut at white space outside quotes when too long; *cmd_line_len
// gets the allocated length. Null when the allocation fails.
char *efi_load_options_to_cmdline(const void *loaded_image, int *cmd_line_len);

}  // namespace orvex
