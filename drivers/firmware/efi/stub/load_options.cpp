/*
 * Turns the image's UTF-16 load options into a NUL-terminated UTF-8 command line in pool memory.
 * The raw bytes are measured first, then a wrapping load option descriptor is stripped, the UTF-8
 * length is computed, and the conversion runs with that length as its limit. The descriptor parser
 * compares lengths with the bytes left before it reads on, and leaves pointer and size untouched
 * on a mismatch. Two flags outlive the call, so a warning is not repeated until
 * efi_load_options_reset.
 */
#include "drivers/firmware/efi/stub/load_options.h"

#include "boot/lib/ctype.h"
#include "boot/lib/unicode.h"
#include "boot/lib/vsnprintf.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/measure.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "orvex/efi/device_path.h"
#include "orvex/efi/loaded_image.h"

namespace orvex {

u8 efi_warned_load_option;
u8 efi_warned_optional_data;

void efi_load_options_reset() {
  efi_warned_load_option = 0;
  efi_warned_optional_data = 0;
}

namespace {

constexpr u32 unit_size = 2;
constexpr u32 path_list_length_offset = 4;

// Options may sit at any byte address once unwrapped.
u16 read_u16(const u8 *p) {
  return static_cast<u16>(p[0] | p[1] << 8);
}

u32 read_u32(const u8 *p) {
  return read_u16(p) | static_cast<u32>(read_u16(p + 2)) << 16;
}

// Bytes of the description, NUL unit included; 0 when it is not terminated.
u32 description_bytes(const u8 *p, u32 left) {
  // The subtraction cannot wrap, because used grows by 2 only while 2 bytes are left. The units
  // 0x0041, 0x0000 give 4; a lone trailing byte is not read.
  for (u32 used = 0; left - used >= unit_size; used += unit_size) {
    if (read_u16(p + used) == 0)
      return used + unit_size;
  }
  return 0;
}

// Bytes of the path list up to and including its first end-of-entire-path
// node; 0 when a node is malformed or there is no such node.
u32 path_list_bytes(const u8 *p, u32 left) {
  u32 used = 0;
  for (;;) {
    if (left - used < sizeof(efi_generic_dev_path))
      return 0;
    const u8 *node = p + used;
    const u16 length = read_u16(node + 2);
    // A length below 4 could keep the walk from advancing, and one beyond the rest would leave the
    // buffer. Passing both tests keeps used at or below left for the next round.
    if (length < sizeof(efi_generic_dev_path) || length > left - used)
      return 0;
    used += length;
    // The subtype must match too: an end node with another subtype is stepped over and the walk
    // goes on.
    if ((node[0] & EFI_DEV_END_PATH_TYPE_MASK) == EFI_DEV_END_PATH && node[1] == EFI_DEV_END_ENTIRE)
      return used;
  }
}

void warn_once(u8 *flag, const char *message) {
  if (*flag)
    return;
  *flag = 1;
  efi_printk(message);
}

// UTF-8 length of the options, stopping at NUL or LF and at the size limit,
// which cuts at the last white space outside quotes.
int command_line_length(const u8 *options, u32 size) {
  const u32 units = size / unit_size;
  int count = 0;
  // Taken before the white space itself is counted, so the cut text ends just ahead of it. Without
  // such a space before the limit it stays 0 and the command line becomes empty.
  int safe_cut = 0;
  bool quoted = false;
  for (u32 i = 0; i < units; i++) {
    const u16 c = read_u16(options + i * unit_size);
    if (c < unicode::utf8_one_byte_limit) {
      if (c == 0 || c == '\n')
        break;
      if (c == '"')
        quoted = !quoted;
      else if (!quoted && is_space(static_cast<char>(c)))
        safe_cut = count;
      count += 1;
    } else if (c < unicode::utf8_two_byte_limit) {
      count += 2;
    } else if (unicode::is_high_surrogate(c)) {
      // A high surrogate in the last unit has no partner to read, so the text ends before it. A
      // full pair takes 4 bytes and consumes two units; an unpaired one counts 3 bytes, and the
      // unit after it is examined on its own.
      if (i + 1 == units)
        break;
      if (unicode::is_low_surrogate(read_u16(options + (i + 1) * unit_size))) {
        count += 4;
        i++;
      } else {
        count += 3;
      }
    } else {
      count += 3;
    }
    // Tested after a whole character is added, so exactly 2047 bytes still pass.
    if (count > static_cast<int>(efi_cmdline_max)) {
      efi_printk(EFI_ERR "ERROR: Command line is too long: truncated to %d bytes\n", safe_cut);
      return safe_cut;
    }
  }
  return count;
}

}  // namespace

void efi_unwrap_load_option(const void **options, u32 *size) {
  const u8 *p = static_cast<const u8 *>(*options);
  const u32 total = *size;
  if (p == nullptr || total < efi_load_option_header_size)
    return;
  // Plain text normally fails here: "ro" reads as 0x006f0072, which has bits outside the allowed
  // attributes.
  if (read_u32(p) & ~efi_load_option_attributes_allowed)
    return;
  const u16 path_list_length = read_u16(p + path_list_length_offset);

  u32 used = efi_load_option_header_size;
  const u32 description = description_bytes(p + used, total - used);
  if (description == 0)
    return;
  used += description;
  const u32 paths = path_list_bytes(p + used, total - used);
  // The walked length must equal the declared one. With a 6-byte header, a 4-byte description and
  // a lone 4-byte end node, used reaches 14, so a total of 20 leaves 6 bytes of OptionalData.
  if (paths == 0 || paths != path_list_length)
    return;
  used += paths;

  warn_once(&efi_warned_load_option,
            EFI_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  warn_once(&efi_warned_optional_data,
            EFI_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  *options = used < total ? p + used : nullptr;
  *size = total - used;
}

char *efi_load_options_to_cmdline(const void *loaded_image, int *cmd_line_len) {
  const void *options =
      efi_pointer(efi_table_attr(efi_loaded_image_protocol, loaded_image, load_options));
  u32 size =
      static_cast<u32>(efi_table_attr(efi_loaded_image_protocol, loaded_image, load_options_size));

  // The raw options, as the firmware handed them, go into the measurement log.
  if (size != 0 && options != nullptr)
    efi_measure_tagged_data(reinterpret_cast<uintptr_t>(options), size, efi_measured_event_load_options);
  efi_unwrap_load_option(&options, &size);
  // Size 0 keeps command_line_length from reading through the null pointer; the result is then an
  // empty string in a one-byte buffer.
  if (options == nullptr)
    size = 0;

  const int length = command_line_length(static_cast<const u8 *>(options), size);
  void *buffer = nullptr;
  if (efi_bs_call(allocate_pool, EfiLoaderData, static_cast<u64>(length) + 1, &buffer) !=
      EFI_SUCCESS)
    return nullptr;
  char *cmdline = static_cast<char *>(buffer);
  // The precision is needed because the options may lack a NUL and a line feed would not end the
  // conversion by itself.
  boot_snprintf(cmdline, static_cast<size_t>(length) + 1, "%.*ls", length, options);
  *cmd_line_len = length + 1;
  return cmdline;
}

}  // namespace orvex
