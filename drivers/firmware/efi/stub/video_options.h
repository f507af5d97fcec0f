#pragma once
// The "video=efifb:" options: which graphics mode the stub sets before it
// describes the frame buffer.
#include "orvex/efi/efi_types.h"

namespace orvex {

enum efi_video_option : u32 {
  efi_video_none = 0,
  efi_video_mode = 1,
  efi_video_resolution = 2,
  efi_video_auto = 3,
  efi_video_list = 4,
};

inline constexpr s32 efi_video_format_any = -1;
inline constexpr s32 efi_video_format_rgb = 0;
inline constexpr s32 efi_video_format_bgr = 1;

// A later valid option overwrites `option` and the fields it sets only.
struct efi_video_options_t {
  u32 option;
  union {
    u32 mode;
    struct {
      u32 width;
      u32 height;
      s32 format;
      u8 depth;  // 0: any
    } res;
  };
};

extern efi_video_options_t efi_video_options;

// The text after "efifb:", a comma-separated list; invalid items are skipped.
void efi_parse_video_options(const char *options);

bool efi_string_starts_with(const char *string, const char *prefix);

}  // namespace orvex
