#pragma once
// The initial RAM disk as a cpio archive in the "newc" format: a 110-byte
// ASCII header per file, the name, the data, each padded to 4 bytes, ended by
// "TRAILER!!!". Only reading; every length is checked against the archive.
#include "orvex/types.h"

namespace orvex::kernel {

struct cpio_file {
  const char *name;  // NUL-terminated inside the archive
  const u8 *data;
  u64 size;
};

// The file of that name; false when the archive has none or is malformed
// before reaching it.
bool cpio_find(const u8 *archive, u64 size, const char *name, cpio_file *file);

}  // namespace orvex::kernel
