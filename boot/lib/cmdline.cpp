/*
 * Lets flat-memory code run the shared scanners by wrapping an address in a small byte reader;
 * address 0 is answered before a reader exists.
 */
#include "boot/lib/cmdline.h"

#include "boot/lib/cmdline_scan.h"

namespace orvex {

#if !defined(ORVEX_REALMODE)

namespace {

constexpr int no_cmdline = -1;

struct flat_cmdline_reader {
  const u8 *start;
  u32 window;

  u8 at(u32 index) const { return start[index]; }
  u32 length() const { return window; }
};

flat_cmdline_reader flat_reader(u64 address) {
  // An address whose low four bits are 5 gives a window of 0x10000 - 5 = 0xFFFB bytes.
  return {reinterpret_cast<const u8 *>(static_cast<uintptr_t>(address)), cmdline_window_length(address)};
}

}  // namespace

int cmdline_find_value_at(u64 address, const char *option, char *buffer, int size) {
  if (address == 0)
    return no_cmdline;
  return cmdline_scan_value(flat_reader(address), option, buffer, size);
}

int cmdline_find_flag_at(u64 address, const char *option) {
  if (address == 0)
    return no_cmdline;
  return cmdline_scan_flag(flat_reader(address), option);
}

#endif

}  // namespace orvex
