#pragma once
// The fixed header of a gzip member in front of its raw deflate data. Only the
// magic and the file-name flag are honoured; no other optional field is.
#include "orvex/types.h"

namespace orvex {

inline constexpr u32 gzip_header_size = 10;
inline constexpr u8 gzip_id1 = 0x1F;
inline constexpr u8 gzip_id2 = 0x8B;
inline constexpr u8 gzip_cm_deflate = 8;
inline constexpr u32 gzip_flags_offset = 3;
inline constexpr u8 gzip_flag_fname = 0x08;

enum class gzip_header_status {
  ok,
  not_gzip,      // under 10 bytes, or not 1F 8B 08
  header_error,  // the file name runs to the end of the input
};

// On ok, *deflate_offset is where the deflate data starts in `member`.
gzip_header_status gzip_parse_header(const u8 *member, u32 length, u32 *deflate_offset);

}  // namespace orvex
