/*
 * Writes text straight into VGA text memory and keeps the hardware cursor in step. Drawing and
 * scrolling both start from vga_usable_geometry, so zero columns or lines turn them into no-ops.
 * vga_write takes the cursor from screen_info, works on local copies, and stores the result back
 * once at the end.
 */
#include "boot/decompressor/console/vga_console.h"

#include "boot/common/phys_addr.h"
#include "boot/common/port_io.h"
#include "boot/lib/string.h"
#include "orvex/boot_params.h"

namespace orvex {

u64 vga_text_base;
u16 vga_crtc_port;
s32 vga_cols;
s32 vga_lines;

void vga_console_reset() {
  vga_text_base = 0;
  vga_crtc_port = 0;
  vga_cols = 0;
  vga_lines = 0;
}

namespace {

constexpr u32 cell_size = 2;  // character byte, attribute byte

u8 *vga_cell(u32 cell) {
  return phys_ptr<u8>(vga_text_base) + cell_size * cell;
}

void vga_move_cursor(u32 cell) {
  if (port_io_ops.write_u8 == nullptr)
    return;
  port_io_ops.write_u8(vga::crtc_cursor_high, vga_crtc_port);
  // The index port selects a cursor register and the next port takes its value: cell 1999 (0x7CF)
  // goes out as 0x07, then 0xCF.
  port_io_ops.write_u8((cell >> 8) & 0xFF, vga_crtc_port + 1);
  port_io_ops.write_u8(vga::crtc_cursor_low, vga_crtc_port);
  port_io_ops.write_u8(cell & 0xFF, vga_crtc_port + 1);
}

}  // namespace

vga_geometry vga_usable_geometry() {
  if (vga_cols <= 0 || vga_lines <= 0)
    return {0, 0};
  const u32 cols = static_cast<u32>(vga_cols);
  // With 80 columns a row takes 160 bytes, so at most 32768 / 160 = 204 rows fit. A row wider than
  // the whole window gives 0, which counts as off.
  const u32 max_lines = vga::text_window_size / (cell_size * cols);
  const u32 lines = static_cast<u32>(vga_lines) < max_lines ? static_cast<u32>(vga_lines) : max_lines;
  if (lines == 0)
    return {0, 0};
  return {cols, lines};
}

void vga_scroll_line() {
  const vga_geometry g = vga_usable_geometry();
  if (g.lines == 0)
    return;
  // Source and destination overlap, hence memmove. At 80x25 it moves 160 * 24 = 3840 bytes; the
  // loop then blanks the characters of the last row and leaves its attribute bytes as they were.
  memmove(vga_cell(0), vga_cell(g.cols), cell_size * g.cols * (g.lines - 1));
  for (u32 x = 0; x < g.cols; ++x)
    *vga_cell((g.lines - 1) * g.cols + x) = vga::blank;
}

void vga_write(const char *text) {
  const vga_geometry g = vga_usable_geometry();
  if (g.lines == 0 || boot_params_ptr == nullptr)
    return;
  screen_info &si = boot_params_ptr->screen_info;
  // A cursor left outside the screen by a loader starts at the nearest cell.
  u32 x = si.orig_x < g.cols ? si.orig_x : g.cols - 1;
  u32 y = si.orig_y < g.lines ? si.orig_y : g.lines - 1;

  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != '\n') {
      *vga_cell(y * g.cols + x) = static_cast<u8>(*p);
      // A full row wraps at once, so a newline right after its last column moves down a second
      // time and leaves an empty row.
      if (++x < g.cols)
        continue;
    }
    x = 0;
    if (++y == g.lines) {
      vga_scroll_line();
      --y;
    }
  }

  si.orig_x = static_cast<u8>(x);
  si.orig_y = static_cast<u8>(y);
  vga_move_cursor(y * g.cols + x);
}

}  // namespace orvex
