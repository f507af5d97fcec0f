/*
 * Walks the archive header by header from its start and hands back pointers into the archive
 * itself, so the caller must keep that memory in place while it uses the result.
 */
#include "kernel/initrd_cpio.h"

#include "boot/lib/string.h"

namespace orvex::kernel {
namespace {

constexpr char newc_magic[] = "070701";
constexpr u32 header_size = 110;
constexpr u32 namesize_field = 94;
constexpr u32 filesize_field = 54;
constexpr char trailer_name[] = "TRAILER!!!";

u64 align4(u64 v) { return (v + 3) & ~u64{3}; }

// Reads eight hex digits, most significant first; *value is written only when all eight are valid.
bool hex_field(const u8 *p, u32 *value) {
  u32 v = 0;
  for (u32 i = 0; i < 8; ++i) {
    u8 c = p[i];
    u32 d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  *value = v;
  return true;
}

}  // namespace

bool cpio_find(const u8 *archive, u64 size, const char *name, cpio_file *file) {
  u64 at = 0;
  // at never exceeds size here, so the subtraction cannot wrap.
  while (size - at >= header_size) {
    const u8 *h = archive + at;
    u32 namesize, filesize;
    if (memcmp(h, newc_magic, 6) != 0 || !hex_field(h + namesize_field, &namesize) ||
        !hex_field(h + filesize_field, &filesize) || namesize == 0) {
      return false;
    }
    u64 name_at = at + header_size;
    if (namesize > size - name_at)
      return false;
    const char *entry = reinterpret_cast<const char *>(archive + name_at);
    if (entry[namesize - 1] != 0)
      return false;
    // Padding counts from the archive's start: a header at 0 with namesize 5 ends its name at 115,
    // so data begins at 116.
    u64 data_at = align4(name_at + namesize);
    if (data_at > size || filesize > size - data_at)
      return false;
    // Tested before the wanted name, so a search for the trailer's own name fails too.
    if (strcmp(entry, trailer_name) == 0)
      return false;
    if (strcmp(entry, name) == 0) {
      *file = cpio_file{entry, archive + data_at, filesize};
      return true;
    }
    at = align4(data_at + filesize);
    if (at > size)
      return false;
  }
  return false;
}

}  // namespace orvex::kernel
