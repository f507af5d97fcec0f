#pragma once
// The firmware's frame buffer described in screen_info, through the graphics
// output protocol or, without one, the older UGA draw protocol.
#include "orvex/boot_params.h"
#include "orvex/efi/graphics_output.h"
#include "orvex/efi/simple_text.h"

namespace orvex {

inline constexpr u64 efi_list_key_wait_us = 10'000'000;

// Chooses the instance and the mode, sets it and fills si; EFI_NOT_FOUND
// when no instance is usable. size is the probe's handle-list size.
efi_status_t efi_configure_graphics(screen_info *si, const efi_guid_t &guid, u64 size);

// A key or the time-out: ReadKeyStroke's status, EFI_TIMEOUT, or why no wait
// could be made.
efi_status_t efi_wait_key_timeout(u64 microseconds, efi_input_key_t *key);

u8 efi_gop_pixel_bit_count(u32 pixel_format, const efi_pixel_bitmask_t &masks);
void efi_gop_mask_position_size(u32 mask, u8 *position, u8 *size);

}  // namespace orvex
