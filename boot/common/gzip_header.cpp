#include "boot/common/gzip_header.h"

namespace orvex {

gzip_header_status gzip_parse_header(const u8 *member, u32 length, u32 *deflate_offset) {
  if (length < gzip_header_size || member[0] != gzip_id1 || member[1] != gzip_id2 ||
      member[2] != gzip_cm_deflate) {
    return gzip_header_status::not_gzip;
  }
  u32 at = gzip_header_size;
  if (member[gzip_flags_offset] & gzip_flag_fname) {
    // The name and its NUL must both lie inside the input.
    for (;;) {
      if (at == length) {
        return gzip_header_status::header_error;
      }
      if (member[at++] == 0) {
        break;
      }
    }
  }
  *deflate_offset = at;
  return gzip_header_status::ok;
}

}  // namespace orvex
