#pragma once
// The VGA text screen as a console sink. The cursor is not kept here: it is
// screen_info.orig_x/orig_y of the record in use, handed on to the kernel.
#include "orvex/types.h"

namespace orvex {

extern u64 vga_text_base;  // 0xB0000 (monochrome) or 0xB8000
extern u16 vga_crtc_port;  // CRT controller index port; data port is +1
extern s32 vga_cols;       // 0 switches VGA output off
extern s32 vga_lines;      // 0 switches VGA output off
// No VGA console.
void vga_console_reset();

namespace vga {
inline constexpr u64 mono_text_base = 0xB0000;
inline constexpr u64 colour_text_base = 0xB8000;
inline constexpr u16 mono_crtc_port = 0x3B4;
inline constexpr u16 colour_crtc_port = 0x3D4;
inline constexpr u8 mono_video_mode = 7;
// Each adapter decodes 32 KiB of text memory; no cell may lie beyond it.
inline constexpr u32 text_window_size = 0x8000;
inline constexpr u8 crtc_cursor_high = 14;
inline constexpr u8 crtc_cursor_low = 15;
inline constexpr u8 blank = 0x20;
}  // namespace vga

// The geometry actually used: the recorded one with its rows cut to what the
// text window holds; {0, 0} when VGA output is off.
struct vga_geometry {
  u32 cols;
  u32 lines;
};
vga_geometry vga_usable_geometry();

void vga_scroll_line();
// The VGA half of console_write.
void vga_write(const char *text);

}  // namespace orvex
