// Video mode selection: the request, the menu with its 30-second prompt, the
// screen saved before a mode change and put back after it, and the mode
// facts for screen_info.
#include "boot/setup/video.h"

#include "boot/lib/string.h"
#include "boot/setup/bios.h"
#include "boot/setup/console.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"
#include "orvex/setup_layout.h"

namespace orvex {

// Turns the header's mode request into a mode that is set, and records the resulting geometry in
// screen_info. video_mode_select drives it: it reads the current mode, copies the text screen to
// the heap, probes the adapters, then tries the request, falling back to the keyboard menu until a
// number is accepted. The mode is then read again, because restore_screen redraws the saved cells
// with the new column and row counts. These steps share video, saved_screen, the adapters' mode
// lists and screen_info, so their order matters.
video_state video;

namespace {

constexpr u16 bda_segment = 0;
constexpr u16 bda_columns = 0x44A;
constexpr u16 bda_rows_minus_one = 0x484;
constexpr u16 bda_char_height = 0x485;
constexpr u16 text_segment_mono = 0xB000;
constexpr u16 text_segment_colour = 0xB800;
constexpr u8 mode_mono = 7;
constexpr u8 cga_rows = 25;
constexpr u8 cursor_hidden_bit = 0x20;
constexpr u8 cursor_line_mask = 0x1F;
constexpr u8 screen_flag_no_cursor = 0x01;
constexpr u16 blank_cell = 0x0720;
constexpr u32 screen_save_slack = 512;
constexpr int key_timeout_changes = 30;
constexpr u32 scan_entry = 0x1CCB7;  // "scan" read as hexadecimal digits
constexpr int menu_wide_total = 20;
constexpr int entry_max_chars = 4;
constexpr u8 key_enter = 0x0D;
constexpr u8 key_space = 0x20;
constexpr u8 key_backspace = 0x08;
constexpr u16 crtc_overflow = 0x07;
constexpr u16 crtc_vsync_end = 0x11;
constexpr u16 crtc_vdisp_end = 0x12;
constexpr u16 vga_misc_read = 0x3CC;
constexpr u16 crtc_colour = 0x3D4;
constexpr u16 crtc_mono = 0x3B4;

// cells points into the setup heap, row after row of cols cells; null means nothing was saved, and
// restore_screen then does nothing.
struct saved_screen_state {
  int cols, rows, cursor_x, cursor_y;
  u16 *cells;
} saved_screen;

void video_int(bios_regs *in, bios_regs *out) { bios_trap_call(bios_int_video, in, out); }

bios_regs video_regs(u16 ax) {
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = ax;
  return r;
}

void store_cursor() {
  screen_info &si = setup_boot_params.screen_info;
  bios_regs in = video_regs(0x0300), out;
  video_int(&in, &out);
  si.orig_x = out.dl;
  si.orig_y = out.dh;
  if ((out.ch & cursor_hidden_bit) || (out.ch & cursor_line_mask) > (out.cl & cursor_line_mask))
    si.flags |= screen_flag_no_cursor;
}

void store_mode_params() {
  if (video.graphic_mode)
    return;
  screen_info &si = setup_boot_params.screen_info;
  store_cursor();
  bios_regs in = video_regs(0x0F00), out;
  video_int(&in, &out);
  si.orig_video_mode = out.al & 0x7F;
  si.orig_video_page = out.bh;
  video.segment = si.orig_video_mode == mode_mono ? text_segment_mono : text_segment_colour;
  si.orig_video_points = far_read_u16(bda_segment, bda_char_height);
  u16 cols = far_read_u16(bda_segment, bda_columns);
  // The BIOS data area holds the last row's number, so 24 means 25 rows; adapter kind 0 gets a
  // fixed 25 instead.
  u16 rows = video.adapter_kind == 0 ? cga_rows : far_read_u8(bda_segment, bda_rows_minus_one) + 1;
  if (video.force_cols)
    cols = video.force_cols;
  if (video.force_rows)
    rows = video.force_rows;
  si.orig_video_cols = static_cast<u8>(cols);
  si.orig_video_lines = static_cast<u8>(rows);
}

u16 text_cell(int index) { return far_read_u16(video.segment, static_cast<u16>(index * 2)); }

void save_screen() {
  const screen_info &si = setup_boot_params.screen_info;
  saved_screen = {si.orig_video_cols, si.orig_video_lines, si.orig_x, si.orig_y, nullptr};
  const u32 cells = static_cast<u32>(saved_screen.cols * saved_screen.rows);
  // An 80x25 screen is 2000 cells, so 4000 + 512 = 4512 bytes must be free. If they are not, cells
  // stays null and the screen is not put back.
  if (!setup_heap_free(cells * 2 + screen_save_slack))
    return;
  saved_screen.cells = static_cast<u16 *>(setup_pointer_at(setup_heap_take(cells, 2, 2)));
  for (u32 i = 0; i < cells; ++i)
    saved_screen.cells[i] = text_cell(static_cast<int>(i));
}

void restore_screen() {
  if (!video.restore_screen || video.graphic_mode || saved_screen.cells == nullptr)
    return;
  const screen_info &si = setup_boot_params.screen_info;
  const int cols = si.orig_video_cols, rows = si.orig_video_lines;
  // The loops cover the new screen, not the saved one. Going from 80x25 to 80x50, rows 25 to 49
  // lie outside the saved area and get blank cells; going to fewer rows, the saved rows that no
  // longer fit are dropped.
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      u16 cell = blank_cell;
      if (y < saved_screen.rows && x < saved_screen.cols)
        cell = saved_screen.cells[y * saved_screen.cols + x];
      far_write_u16(video.segment, static_cast<u16>((y * cols + x) * 2), cell);
    }
  }
  int x = saved_screen.cursor_x, y = saved_screen.cursor_y;
  if (x >= cols)
    x = cols - 1;
  if (y >= rows)
    y = rows - 1;
  bios_regs in = video_regs(0x0200);
  in.dh = static_cast<u8>(y);
  in.dl = static_cast<u8>(x);
  video_int(&in, nullptr);
  store_cursor();
}

// Does its work once per scan_only value, 0 at the start and 1 after "scan", so a second "scan"
// keeps the lists as they are. Adapters of the other group are left alone.
void probe_adapters(int scan_only) {
  if (video.adapters_probed[scan_only])
    return;
  video.adapters_probed[scan_only] = 1;
  for (video_adapter_desc &a : video_adapters) {
    if (a.scan_only == scan_only)
      a.mode_count = a.probe_fn ? a.probe_fn() : 0;
  }
}

// The one rule for which modes the menu shows and positions count: both
// sides known.
bool mode_visible(const video_mode_desc &d) { return d.width != 0 && d.height != 0; }

// A mode without an id of its own is named by rows and columns: 80x25 gives 25 * 256 + 80 =
// 0x1950, a form video_mode_apply_number also matches.
u32 mode_label_id(const video_mode_desc &d) {
  return d.mode_id ? d.mode_id : (u32{d.height} << 8) + d.width;
}

// This BIOS function only looks: a clear zero flag means a key waits, and it stays queued until
// key_read takes it. key_read blocks while there is none.
bool key_pending() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ah = 0x01;
  bios_trap_call(bios_int_keyboard, &in, &out);
  return !(out.eflags & bios_flag_zero);
}

u8 key_read() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ah = 0x00;
  bios_trap_call(bios_int_keyboard, &in, &out);
  return out.al;
}

u8 clock_seconds() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ah = 0x02;
  bios_trap_call(bios_int_clock, &in, &out);
  return out.dh;
}

void menu_list() {
  int total = 0;
  for (const video_adapter_desc &a : video_adapters)
    total += a.mode_count;
  const int per_line = total >= menu_wide_total ? 3 : 1;
  for (int i = 0; i < per_line; ++i)
    text_print("Mode: Resolution:  Type: ");
  text_print("\n");
  // Labels follow the positions of visible modes: 0 to 9, then a to z for 10 to 35, blank after
  // that. menu_entry reads g as 16, so a typed letter gives its position.
  char label = '0';
  int column = 0;
  for (const video_adapter_desc &a : video_adapters) {
    for (int i = 0; i < a.mode_count; ++i) {
      const video_mode_desc &d = a.mode_list[i];
      if (!mode_visible(d))
        continue;
      char resolution[16];
      if (d.depth)
        text_format_to(resolution, "%dx%d", d.height, d.depth);
      else
        text_format_to(resolution, "%d", d.height);
      text_print("%c %03X %4dx%-7s %-6s", label, mode_label_id(d), d.width, resolution, a.adapter_name);
      if (++column == per_line) {
        text_print("\n");
        column = 0;
      }
      if (label == '9')
        label = 'a';
      else if (label == 'z' || label == ' ')
        label = ' ';
      else
        ++label;
    }
  }
  if (column)
    text_print("\n");
}

u32 menu_entry() {
  char kept[entry_max_chars];
  int count = 0;
  for (;;) {
    const u8 key = key_read();
    if (key == key_enter)
      break;
    if (key == key_backspace) {
      if (count > 0) {
        text_print("\b \b");
        --count;
      }
      continue;
    }
    const bool alnum = (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z');
    if (alnum && count < entry_max_chars) {
      kept[count++] = static_cast<char>(key);
      setup_emit_char(key);
    }
  }
  text_print("\n");
  if (count == 0)
    return vid_mode_current;
  // Letters past f count on, so z is 35 and "scan" becomes 28 * 4096 + 12 * 256 + 10 * 16 + 23 =
  // 0x1CCB7. ORing 0x20 folds capitals to small letters and leaves digits alone.
  u32 value = 0;
  for (int i = 0; i < count; ++i) {
    const u8 c = static_cast<u8>(kept[i] | 0x20);
    value = value * 16 + (c > '9' ? c - 'a' + 10 : c - '0');
  }
  return value;
}

u32 menu_answer() {
  text_print("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  while (key_pending())
    key_read();
  for (;;) {
    const int key = key_wait_30s();
    if (key == 0 || key == key_space)
      return vid_mode_current;
    if (key == key_enter)
      break;
    setup_emit_char('\a');
  }
  for (;;) {
    menu_list();
    text_print("Enter a video mode or \"scan\" to scan for additional modes: ");
    const u32 value = menu_entry();
    if (value != scan_entry)
      return value;
    probe_adapters(1);
  }
}

void recompute_vertical_end() {
  const u32 rows = video.force_rows ? video.force_rows : far_read_u8(bda_segment, bda_rows_minus_one) + 1u;
  // For 25 rows of 16 lines this is 399 = 0x18F: 0x8F goes to the vertical end register, bit 8 to
  // overflow bit 1 and bit 9 to overflow bit 6. The mask 0xBD clears those two bits first.
  const u32 lines = rows * far_read_u8(bda_segment, bda_char_height) - 1;
  const u16 crtc = vga_crtc_port();
  // Clearing bit 7 unlocks CRTC registers 0 to 7; while it is set, the new overflow bits would not
  // take effect.
  vga_reg_write(crtc, crtc_vsync_end, vga_reg_read(crtc, crtc_vsync_end) & 0x7F);
  vga_reg_write(crtc, crtc_vdisp_end, static_cast<u8>(lines));
  const u8 overflow = vga_reg_read(crtc, crtc_overflow);
  vga_reg_write(crtc, crtc_overflow,
                static_cast<u8>((overflow & 0xBD) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40)));
}

int apply_found(video_adapter_desc &a, const video_mode_desc *d, u32 mode) {
  const int result = a.set_mode_fn(d);
  if (result != 0)
    return result;
  if (mode & vid_mode_recalc)
    recompute_vertical_end();
  return 0;
}

}  // namespace

void vga_reg_write(u16 index_port, u8 index, u8 value) {
  // One 16-bit write sends the index to the index port and the value to the data port after it:
  // index 0x12 with value 0x8F goes out as 0x8F12.
  setup_io_ops.write_u16(static_cast<u16>(value << 8 | index), index_port);
}

u8 vga_reg_read(u16 index_port, u8 index) {
  setup_io_ops.write_u8(index, index_port);
  return setup_io_ops.read_u8(index_port + 1);
}

u16 vga_crtc_port() { return (setup_io_ops.read_u8(vga_misc_read) & 1) ? crtc_colour : crtc_mono; }

void video_state_reset() {
  memset(&video, 0, sizeof(video));
  memset(&saved_screen, 0, sizeof(saved_screen));
  for (video_adapter_desc &a : video_adapters) {
    a.mode_count = 0;
    a.mode_list = nullptr;
  }
}

int key_wait_30s() {
  u8 t0 = clock_seconds();
  // Counts changes of the seconds value. The first may come almost at once, so the wait is between
  // 29 and 30 seconds.
  int left = key_timeout_changes;
  for (;;) {
    if (key_pending())
      return key_read();
    const u8 t = clock_seconds();
    if (t != t0) {
      t0 = t;
      if (--left == 0)
        return 0;
    }
  }
}

// Mode numbers are compared as full values: an entry above 0xFFFF names no
// mode, rather than the mode its low 16 bits would name.
int video_mode_apply_number(u32 mode) {
  if (mode == vid_mode_current)
    return 0;
  if (mode == vid_mode_normal)
    mode = vid_mode_vga_80x25;
  else if (mode == vid_mode_extended)
    mode = vid_mode_vga_8point;
  if (mode > 0xFFFF)
    return -1;
  // m loses bit 15 for matching, but the full mode goes on to apply_found, which tests
  // vid_mode_recalc in it.
  const u32 m = mode & 0x7FFF;
  u32 pos = 0;
  for (video_adapter_desc &a : video_adapters) {
    for (int i = 0; i < a.mode_count; ++i) {
      const video_mode_desc &d = a.mode_list[i];
      const bool visible = mode_visible(d);
      // pos runs on across adapters: after three visible modes on the first, the next adapter's
      // first visible mode is 3. A hidden mode takes no position but can still match by id.
      if ((m == pos && visible) || m == d.mode_id || m == (u32{d.height} << 8) + d.width)
        return apply_found(a, &d, mode);
      if (visible)
        ++pos;
    }
  }
  // A number found in no list may still fall in a range that an adapter takes; the descriptor then
  // carries only that number.
  for (video_adapter_desc &a : video_adapters) {
    if (m >= a.extra_first_id && m < u32{a.extra_first_id} + a.extra_id_count) {
      const video_mode_desc d = {static_cast<u16>(m), 0, 0, 0};
      return apply_found(a, &d, mode);
    }
  }
  return -1;
}

int video_mode_apply(u16 mode) { return video_mode_apply_number(mode); }

void video_mode_select() {
  u32 request = setup_boot_params.hdr.vid_mode;
  // Empties the heap, so the saved screen may overwrite whatever was taken from it earlier.
  setup_heap_next = setup_image_end;
  store_mode_params();
  save_screen();
  probe_adapters(0);
  for (;;) {
    if (request == vid_mode_ask)
      request = menu_answer();
    if (video_mode_apply_number(request) == 0)
      break;
    text_print("Undefined video mode number: %x\n", request);
    request = vid_mode_ask;
  }
  setup_boot_params.hdr.vid_mode = static_cast<u16>(request);
  store_mode_params();
  restore_screen();
}

}  // namespace orvex
