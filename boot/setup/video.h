#pragma once
// Video mode selection: the request in hdr.vid_mode, the adapters' modes, the
// menu, and the mode facts recorded in screen_info.
#include "orvex/types.h"

namespace orvex {

struct video_mode_desc {
  u16 mode_id;
  u16 width;
  u16 height;
  u16 depth;
};
static_assert(sizeof(video_mode_desc) == 8);

struct video_adapter_desc {
  const char *adapter_name;
  int (*set_mode_fn)(const video_mode_desc *mode);
  int (*probe_fn)();
  video_mode_desc *mode_list;
  int mode_count;
  int scan_only;
  u16 extra_first_id;
  u16 extra_id_count;
};

inline constexpr u16 vid_mode_normal = 0xFFFF;
inline constexpr u16 vid_mode_extended = 0xFFFE;
inline constexpr u16 vid_mode_ask = 0xFFFD;
inline constexpr u16 vid_mode_current = 0x0F04;
inline constexpr u16 vid_mode_vga_80x25 = 0x0F00;
inline constexpr u16 vid_mode_vga_8point = 0x0F01;
inline constexpr u16 vid_mode_recalc = 0x8000;

inline constexpr u32 video_adapter_count = 3;
extern video_adapter_desc video_adapters[video_adapter_count];

struct video_state {
  u8 adapter_kind;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
  u16 segment;
  u8 graphic_mode;
  u8 restore_screen;
  u16 force_cols;
  u16 force_rows;
  u8 adapters_probed[2];
};
extern video_state video;

void video_state_reset();
void video_mode_select();
int video_mode_apply(u16 mode);
int key_wait_30s();

// The VGA registers by the indexed-access rule: (value << 8) | index as one
// 16-bit write to the index port; reads through index then data port.
void vga_reg_write(u16 index_port, u8 index, u8 value);
u8 vga_reg_read(u16 index_port, u8 index);
u16 vga_crtc_port();

}  // namespace orvex
