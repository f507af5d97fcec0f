// The three video adapters: the VGA family with its fixed text modes, the
// VESA BIOS extension, and BIOS text modes found by trying them ("scan").
#include "boot/lib/string.h"
#include "boot/setup/bios.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video.h"

namespace orvex {
namespace {

// Finds out which text and graphics modes the display hardware offers and switches to one of them.
// Each probe points its adapter at a mode list and returns the length; each setter returns 0 on
// success and records the outcome in video or screen_info. The VGA probe must come before the BIOS
// one, which reads the adapter_kind it leaves. The VESA and BIOS lists grow in place on the setup
// heap, so nothing else may take heap during a probe. All VESA queries share one pair of buffers.
constexpr u8 kind_cga = 0, kind_ega = 1, kind_vga = 2;
constexpr u8 vga_isvga = 1;
constexpr u8 vesa_isvga = 0x23;
constexpr u16 vesa_ok = 0x004F;
constexpr u32 vesa_signature = 0x4153'4556;  // "VESA"
constexpr u16 vesa_min_version = 0x0102;
// VESA mode 0x101 is listed as 0x301 and BIOS mode 0x14 as 0x114, so the two ranges cannot
// collide.
constexpr u16 vesa_mode_base = 0x200;
constexpr u16 vesa_max_mode = 0x1FF;
constexpr u16 vesa_lfb_bit = 0x4000;
constexpr u16 vesa_list_end = 0xFFFF;
constexpr u16 bios_mode_base = 0x100;
constexpr u8 bios_first_mode = 0x14;
constexpr u8 bios_last_mode = 0x7F;
constexpr u16 attr_text_mask = 0x15, attr_text = 0x05;
constexpr u16 attr_graphics = 0x99;
constexpr u8 model_packed = 4, model_direct = 6;
constexpr u16 port_attr = 0x3C0;
constexpr u16 port_gfx = 0x3CE;
constexpr u16 port_misc_read = 0x3CC;
constexpr u16 port_misc_write = 0x3C2;

constexpr video_mode_desc cga_modes[] = {{0x0F00, 80, 25, 0}};
constexpr video_mode_desc ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
// Rows are scan lines divided by font height: 400/8 gives 50, 350/8 gives 43, 400/14 gives 28,
// 480/14 gives 34.
constexpr video_mode_desc vga_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0},
                                         {0x0F03, 80, 28, 0}, {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0},
                                         {0x0F07, 80, 60, 0}};

// The VESA BIOS's answers (cleared data, filled per query).
struct vesa_buffers {
  u8 controller[256];
  u8 mode[256];
} vesa;

template <typename T>
T read_at(const u8 *buffer, u32 offset) {
  T v;
  memcpy(&v, buffer + offset, sizeof(T));
  return v;
}

void int10(u16 ax, u16 bx = 0, u16 cx = 0) {
  bios_regs in;
  bios_regs_reset(&in);
  in.ax = ax;
  in.bx = bx;
  in.cx = cx;
  bios_trap_call(bios_int_video, &in, nullptr);
}

bios_regs int10_out(u16 ax, u16 bx = 0, u16 cx = 0, void *buffer = nullptr) {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ax = ax;
  in.bx = bx;
  in.cx = cx;
  if (buffer)
    in.di = static_cast<u16>(setup_offset_of(buffer));
  bios_trap_call(bios_int_video, &in, &out);
  return out;
}

// ------------------------------------------------------------ VGA family

int vga_probe() {
  screen_info &si = setup_boot_params.screen_info;
  // An adapter older than EGA leaves bl at 0x10, and only a VGA answers the later call with 0x1A
  // in al. The count returned must match the length of the list chosen.
  const bios_regs ega = int10_out(0x1200, 0x10);
  si.orig_video_ega_bx = ega.bx;
  video_adapter_desc &a = video_adapters[0];
  if (ega.bl == 0x10) {
    video.adapter_kind = kind_cga;
    a.adapter_name = "CGA/MDA/HGC";
    a.mode_list = const_cast<video_mode_desc *>(cga_modes);
    return 1;
  }
  if (int10_out(0x1A00, 0x10).al == 0x1A) {
    video.adapter_kind = kind_vga;
    si.orig_video_isVGA = vga_isvga;
    a.adapter_name = "VGA";
    a.mode_list = const_cast<video_mode_desc *>(vga_modes);
    return 7;
  }
  video.adapter_kind = kind_ega;
  a.adapter_name = "EGA";
  a.mode_list = const_cast<video_mode_desc *>(ega_modes);
  return 2;
}

void font_8point() {
  int10(0x1112);
  int10(0x1200, 0x20);
  int10(0x1201, 0x34);
  int10(0x0100, 0, 0x0607);
}

void font_14point() {
  int10(0x1111);
  int10(0x1201, 0x34);
  int10(0x0100, 0, 0x0B0C);
}

void scan_lines_480() {
  const u16 crtc = vga_crtc_port();
  // Clears the write protection of CRTC registers 0 to 7, so it must precede the writes to 0x06
  // and 0x07.
  vga_reg_write(crtc, 0x11, 0x0C);
  vga_reg_write(crtc, 0x06, 0x0B);
  vga_reg_write(crtc, 0x07, 0x3E);
  vga_reg_write(crtc, 0x10, 0xEA);
  vga_reg_write(crtc, 0x12, 0xDF);
  vga_reg_write(crtc, 0x15, 0xE7);
  vga_reg_write(crtc, 0x16, 0x04);
  const u8 misc = setup_io_ops.read_u8(port_misc_read);
  setup_io_ops.write_u8(static_cast<u8>((misc & 0x0D) | 0xE2), port_misc_write);
}

// For 480 lines the last one is 479, or 0x1DF: 0xDF goes to register 0x12 and the ninth bit sits
// in the fixed 0x3E. That value suits only 257 to 512 lines.
void vertical_end(u32 lines) {
  const u16 crtc = vga_crtc_port();
  vga_reg_write(crtc, 0x07, 0x3E);
  vga_reg_write(crtc, 0x12, static_cast<u8>(lines - 1));
}

int vga_set_mode(const video_mode_desc *d) {
  // Bit 7 is a flag, not part of the mode number. Monochrome mode 7 is kept; everything else
  // restarts from mode 3.
  const u8 current = int10_out(0x0F00).al & 0x7F;
  int10(current == 7 ? 0x0007 : 0x0003);
  video.restore_screen = 1;
  video.force_cols = d->width;
  video.force_rows = d->height;
  switch (d->mode_id) {
    case 0x0F01: font_8point(); break;
    // The 350-line setting takes effect at the next mode set, hence the second mode 3 before the
    // font.
    case 0x0F02: int10(0x1201, 0x30); int10(0x0003); font_8point(); break;
    case 0x0F03: font_14point(); break;
    case 0x0F05: scan_lines_480(); vertical_end(480); break;
    // 34 rows of 14 lines use 476 lines, so the display ends there.
    case 0x0F06: scan_lines_480(); font_14point(); vertical_end(476); break;
    case 0x0F07: scan_lines_480(); font_8point(); vertical_end(480); break;
    default: break;
  }
  return 0;
}

// ------------------------------------------------------------------ VESA

bool vesa_mode_info(u16 number) {
  // Cleared so that a field the BIOS leaves out reads as zero, not as the previous mode's.
  memset(vesa.mode, 0, sizeof(vesa.mode));
  return int10_out(0x4F01, 0, number, vesa.mode).ax == vesa_ok;
}

bool vesa_text(u16 attributes) { return (attributes & attr_text_mask) == attr_text; }
bool vesa_graphics(u16 attributes) { return (attributes & attr_graphics) == attr_graphics; }

int vesa_probe() {
  video_adapter_desc &a = video_adapters[1];
  // Takes no space yet, only the aligned start; each accepted mode claims its entry after it is
  // stored.
  const u32 list = setup_heap_take(0, sizeof(video_mode_desc), 2);
  a.mode_list = static_cast<video_mode_desc *>(setup_pointer_at(list));
  const bios_regs out = int10_out(0x4F00, 0, 0, vesa.controller);
  if (out.ax != vesa_ok || read_at<u32>(vesa.controller, 0) != vesa_signature ||
      read_at<u16>(vesa.controller, 4) < vesa_min_version)
    return 0;
  const u16 list_offset = read_at<u16>(vesa.controller, 14);
  const u16 list_segment = read_at<u16>(vesa.controller, 16);
  int count = 0;
  for (u16 i = 0;; i += 2) {
    const u16 number = far_read_u16(list_segment, static_cast<u16>(list_offset + i));
    if (number == vesa_list_end)
      break;
    // A full heap cuts the list short but keeps the modes found so far.
    if (!setup_heap_free(sizeof(video_mode_desc)))
      break;
    if (number > vesa_max_mode || !vesa_mode_info(number))
      continue;
    const u16 attributes = read_at<u16>(vesa.mode, 0);
    video_mode_desc d = {static_cast<u16>(number + vesa_mode_base), read_at<u16>(vesa.mode, 0x12),
                         read_at<u16>(vesa.mode, 0x14), 0};
    const u8 model = vesa.mode[0x1B];
    // A text mode keeps depth 0; a graphics mode must also be packed or direct colour in one
    // plane.
    if (vesa_text(attributes)) {
      // listed as it is
    } else if (vesa_graphics(attributes) && (model == model_packed || model == model_direct) && vesa.mode[0x18] == 1) {
      d.depth = vesa.mode[0x19];
    } else {
      continue;
    }
    a.mode_list[count++] = d;
    setup_heap_take(1, sizeof(video_mode_desc), 2);
  }
  return count;
}

void vesa_fill_screen_info(u16 attributes) {
  screen_info &si = setup_boot_params.screen_info;
  si.orig_video_isVGA = vesa_isvga;
  si.vesa_attributes = attributes;
  si.lfb_linelength = read_at<u16>(vesa.mode, 0x10);
  si.lfb_width = read_at<u16>(vesa.mode, 0x12);
  si.lfb_height = read_at<u16>(vesa.mode, 0x14);
  si.lfb_depth = vesa.mode[0x19];
  si.pages = vesa.mode[0x1D];
  si.lfb_base = read_at<u32>(vesa.mode, 0x28);
  // Copies size and position of red, green, blue and reserved at once, so these eight screen_info
  // bytes must stay adjacent and in this order.
  memcpy(&si.red_size, vesa.mode + 0x1F, 8);
  si.lfb_size = read_at<u16>(vesa.controller, 0x12);  // 64 KiB units, as the kernel proper reads it
  // Palette modes have no channel positions. The DAC counts as six bits wide unless it can switch
  // and accepts the request for eight.
  if (si.lfb_depth <= 8) {
    u8 size = 6;
    if (read_at<u32>(vesa.controller, 10) & 1) {
      const bios_regs dac = int10_out(0x4F08, 0x0800);
      if (dac.ax == vesa_ok)
        size = dac.bh;
    }
    si.red_size = si.green_size = si.blue_size = si.rsvd_size = size;
    si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
  }
  const bios_regs pm = int10_out(0x4F0A);
  if (pm.ax == vesa_ok) {
    si.vesapm_seg = pm.es;
    si.vesapm_off = pm.di;
  }
}

int vesa_set_mode(const video_mode_desc *d) {
  u16 number = static_cast<u16>(d->mode_id - vesa_mode_base);
  if (!vesa_mode_info(number))
    return -1;
  const u16 attributes = read_at<u16>(vesa.mode, 0);
  bool graphics;
  if (vesa_text(attributes))
    graphics = false;
  else if (vesa_graphics(attributes))
    graphics = true;
  else
    return -1;
  if (graphics)
    number |= vesa_lfb_bit;
  if (int10_out(0x4F02, number).ax != vesa_ok)
    return -1;
  // Written only after the BIOS accepted the mode, so a failed attempt leaves video unchanged.
  video.graphic_mode = graphics;
  if (!graphics) {
    video.force_cols = d->width;
    video.force_rows = d->height;
    video.restore_screen = 1;
    return 0;
  }
  vesa_fill_screen_info(attributes);
  return 0;
}

// ------------------------------------------------------------------ BIOS

int bios_set_number(u8 m) {
  int10(m);
  // The set call reports no failure, so the mode is read back; on a mismatch orig_video_mode is
  // set again unless it is already active.
  const u8 now = int10_out(0x0F00).al & 0x7F;
  video.restore_screen = 1;
  if (now == m)
    return 0;
  const u8 previous = setup_boot_params.screen_info.orig_video_mode;
  if (now != previous)
    int10(previous);
  return -1;
}

int bios_set_mode(const video_mode_desc *d) { return bios_set_number(static_cast<u8>(d->mode_id)); }

bool listed_anywhere(u16 id) {
  for (const video_adapter_desc &a : video_adapters) {
    for (int i = 0; i < a.mode_count; ++i) {
      if (a.mode_list[i].mode_id == id)
        return true;
    }
  }
  return false;
}

int bios_probe() {
  if (video.adapter_kind != kind_ega && video.adapter_kind != kind_vga)
    return 0;
  video_adapter_desc &a = video_adapters[2];
  const u8 saved = setup_boot_params.screen_info.orig_video_mode;
  const u32 list = setup_heap_take(0, sizeof(video_mode_desc), 2);
  a.mode_list = static_cast<video_mode_desc *>(setup_pointer_at(list));
  int count = 0;
  for (u32 m = bios_first_mode; m <= bios_last_mode; ++m) {
    if (!setup_heap_free(sizeof(video_mode_desc)))
      break;
    const u16 id = static_cast<u16>(bios_mode_base + m);
    if (listed_anywhere(id) || bios_set_number(static_cast<u8>(m)) != 0)
      continue;
    // The first two checks drop graphics modes; the last drops a mode whose cursor address has a
    // low byte other than zero.
    if (vga_reg_read(port_attr, 0x10) & 1)
      continue;
    if (vga_reg_read(port_gfx, 0x06) & 1)
      continue;
    if (vga_reg_read(vga_crtc_port(), 0x0F) != 0)
      continue;
    // The BIOS data area holds the columns at 0x44A and the last row's index at 0x484, so 24 means
    // 25 rows.
    a.mode_list[count++] = {id, far_read_u16(0, 0x44A), static_cast<u16>(far_read_u8(0, 0x484) + 1), 0};
    setup_heap_take(1, sizeof(video_mode_desc), 2);
  }
  bios_set_number(saved);
  return count;
}

}  // namespace

// Probes address their entries by fixed index, so this order must stay. The last two fields give
// the first id and the length of an id range: 0x200 to 0x3FF for VESA.
video_adapter_desc video_adapters[video_adapter_count] = {
    {"VGA", vga_set_mode, vga_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_set_mode, vesa_probe, nullptr, 0, 0, 0x0200, 0x0200},
    {"BIOS", bios_set_mode, bios_probe, nullptr, 0, 1, 0x0100, 0x0080},
};

}  // namespace orvex
