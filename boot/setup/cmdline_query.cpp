/*
 * Turns a linear command-line address into a segment and offset and hands the shared scanners a
 * reader for it. The setup_ functions first check that boot_params' command line is within reach,
 * then call the address-based ones.
 */
#include "boot/setup/cmdline_query.h"

#include "boot/lib/cmdline_scan.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"

namespace orvex {
namespace {

// The window is the command line's own segment: address / 16, from its
// offset (address & 15) up to the segment's end.
struct segment_reader {
  u16 segment;
  u16 offset;
  u32 length() const { return cmdline_window_length(offset); }
  u8 at(u32 i) const { return far_read_u8(segment, static_cast<u16>(offset + i)); }
};

// Address 0x9E005 becomes segment 0x9E00, offset 5. The segment is cut to 16 bits, so the address
// must lie below 1 MiB; callers of the address-based queries have to ensure that themselves.
segment_reader reader_for(u32 address) {
  return {static_cast<u16>(address >> 4), static_cast<u16>(address & (cmdline_window_align - 1))};
}

}  // namespace

int cmdline_value_of(u32 address, const char *option, char *buffer, int size) {
  if (address == 0)
    return -1;
  return cmdline_scan_value(reader_for(address), option, buffer, size);
}

int cmdline_has_word(u32 address, const char *option) {
  if (address == 0)
    return -1;
  return cmdline_scan_flag(reader_for(address), option);
}

int setup_cmdline_flag(const char *option) {
  if (!setup_cmdline_readable())
    return -1;
  return cmdline_has_word(setup_cmdline_address(), option);
}

int setup_cmdline_value(const char *option, char *buffer, int size) {
  if (!setup_cmdline_readable())
    return -1;
  return cmdline_value_of(setup_cmdline_address(), option, buffer, size);
}

}  // namespace orvex
