/*
 * Describes the display as the firmware reports it, along a chain of addresses: the protocol
 * record's mode field leads to a mode record, whose info field leads to the resolution and pixel
 * format. The first two records depend on the firmware's width, so the matching form must be used
 * at both steps; the last is shared. UGA has no such chain and returns its values through
 * get_mode's output pointers, with no frame buffer address among them.
 */
#pragma once
// Graphics output, the older UGA draw protocol, and the console-out device
// protocol (whose presence alone is tested).
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96fb, 0x7ade'd080'516a);
inline constexpr efi_guid_t EFI_UGA_DRAW_PROTOCOL_GUID =
    efi_guid(0x982c298b, 0xf4fa, 0x41cb, 0xb838, 0x77aa'688f'b839);
inline constexpr efi_guid_t EFI_CONSOLE_OUT_DEVICE_GUID =
    efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a46, 0x0090'273f'c14d);

// pixel_information holds valid masks only for PixelBitMask. PixelBltOnly means that there is no
// linear frame buffer to draw into.
enum efi_graphics_pixel_format : u32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  PixelBltOnly = 3,
};

struct efi_pixel_bitmask_t {
  u32 red_mask;
  u32 green_mask;
  u32 blue_mask;
  u32 reserved_mask;
};

// The same in both widths.
struct efi_graphics_output_mode_info_t {
  u32 version;
  u32 horizontal_resolution;
  u32 vertical_resolution;
  efi_graphics_pixel_format pixel_format;
  efi_pixel_bitmask_t pixel_information;
  // The row stride in pixels, which may exceed horizontal_resolution. A 1366-pixel mode with 1376
  // here and 4 bytes a pixel has rows 5504 bytes apart, so stepping by the visible width would
  // skew the picture.
  u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_graphics_output_mode_info_t) == 36);
static_assert(offsetof(efi_graphics_output_mode_info_t, pixel_information) == 16);
static_assert(offsetof(efi_graphics_output_mode_info_t, pixels_per_scan_line) == 32);

struct efi_graphics_output_protocol_mode_64_t {
  u32 max_mode;
  u32 mode;
  u64 info;
  u64 size_of_info;
  u64 frame_buffer_base;
  u64 frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_protocol_mode_64_t, info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode_64_t, frame_buffer_base) == 24);
static_assert(sizeof(efi_graphics_output_protocol_mode_64_t) == 40);

// FrameBufferBase is a 64-bit physical address in both widths.
struct efi_graphics_output_protocol_mode_32_t {
  u32 max_mode;
  u32 mode;
  u32 info;
  u32 size_of_info;
  // Four u32 fields end at 16, so this lands there whether the build aligns a u64 on 4 or on 8.
  u64 frame_buffer_base;
  u32 frame_buffer_size;
  u32 pad;
};
static_assert(offsetof(efi_graphics_output_protocol_mode_32_t, info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode_32_t, frame_buffer_base) == 16);
static_assert(offsetof(efi_graphics_output_protocol_mode_32_t, frame_buffer_size) == 24);

struct efi_graphics_output_protocol_64_t {
  // info receives the address of a record that the firmware allocates from pool, and the caller
  // has to free it.
  efi_status_t(EFIAPI *query_mode)(void *self, u32 mode_number, efi_uintn_t *size_of_info,
                                   void **info);
  efi_status_t(EFIAPI *set_mode)(void *self, u32 mode_number);
  u64 blt;
  // The address of the mode record, not a function, unlike the three slots before it.
  u64 mode;
};
static_assert(offsetof(efi_graphics_output_protocol_64_t, mode) == 24);

struct efi_graphics_output_protocol_32_t {
  u32 query_mode;
  u32 set_mode;
  u32 blt;
  u32 mode;
};
static_assert(offsetof(efi_graphics_output_protocol_32_t, mode) == 12);

struct efi_uga_draw_protocol_64_t {
  efi_status_t(EFIAPI *get_mode)(void *self, u32 *horizontal_resolution, u32 *vertical_resolution,
                                 u32 *color_depth, u32 *refresh_rate);
  u64 set_mode;
  u64 blt;
};

struct efi_uga_draw_protocol_32_t {
  u32 get_mode;
  u32 set_mode;
  u32 blt;
};

}  // namespace orvex
