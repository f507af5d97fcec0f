/*
 * Finds the firmware's frame buffer, optionally switches its mode as the video options ask, and
 * describes the result in screen_info. efi_setup_graphics probes for graphics output handles and
 * passes the list size to efi_configure_graphics, which picks an instance, lets choose name a
 * mode, sets it and reads the mode back before filling the fields. When that path fails, setup_uga
 * supplies a resolution and colour layout but no frame buffer address. The mode choosers share one
 * convention: whatever goes wrong, they return the current mode, so a bad option leaves the
 * display as it was.
 */
#include "drivers/firmware/efi/stub/graphics.h"

#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/handle_list.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/video_options.h"
#include "orvex/efi/pci_io.h"

namespace orvex {

namespace {

// The formats are ordered so that those up to PixelBitMask have a linear frame buffer;
// PixelBltOnly, the next one, has none.
constexpr u32 usable_format_max = PixelBitMask;
constexpr u8 direct_bits = 32;
constexpr u8 channel_bits = 8;
constexpr u64 timer_units_per_us = 10;  // timers count 100 ns

// A snapshot of the mode record. info points into the firmware's memory, so the view must be read
// again after SetMode.
struct gop_mode_view {
  u64 record;  // the protocol's Mode, in the firmware's layout
  u32 max_mode;
  u32 current;
  const efi_graphics_output_mode_info_t *info;
  u64 frame_buffer_base;
};

// A protocol without its Mode record or mode information is not usable.
bool read_mode(u64 gop, gop_mode_view *view) {
  view->record = efi_table_attr(efi_graphics_output_protocol, gop, mode);
  if (view->record == 0)
    return false;
  view->max_mode = static_cast<u32>(efi_table_attr(efi_graphics_output_protocol_mode, view->record, max_mode));
  view->current = static_cast<u32>(efi_table_attr(efi_graphics_output_protocol_mode, view->record, mode));
  const u64 info = efi_table_attr(efi_graphics_output_protocol_mode, view->record, info);
  view->info = efi_at<efi_graphics_output_mode_info_t>(info);
  view->frame_buffer_base = efi_table_attr(efi_graphics_output_protocol_mode, view->record, frame_buffer_base);
  // The other fields are filled even when this is false, but info must not be followed then.
  return info != 0;
}

// QueryMode into a copy; the firmware's block is given back at once.
bool query_mode(u64 gop, u32 number, efi_graphics_output_mode_info_t *out) {
  efi_uintn_t size = 0;
  void *info = nullptr;
  if (efi_call_proto(efi_graphics_output_protocol, gop, query_mode, number, &size, &info) != EFI_SUCCESS)
    return false;
  if (info == nullptr)
    return false;
  // QueryMode allocates the block it returns, so the copy must come before free_pool and callers
  // have nothing to release.
  memcpy(out, info, sizeof *out);
  efi_bs_call(free_pool, info);
  return true;
}

// The compiler builtins behind these two are undefined for 0, so callers rule out an empty mask
// first. For 0x00ff0000 they give 16 and 24.
u32 lowest_bit(u32 v) { return static_cast<u32>(__builtin_ctz(v)); }
u32 bits_through_highest(u32 v) { return 32u - static_cast<u32>(__builtin_clz(v)); }

u32 masks_or(const efi_pixel_bitmask_t &m) {
  return m.red_mask | m.green_mask | m.blue_mask | m.reserved_mask;
}

u8 bit_count(const efi_graphics_output_mode_info_t &info) {
  return efi_gop_pixel_bit_count(info.pixel_format, info.pixel_information);
}

// Width and height must match exactly; efi_video_format_any and a depth of 0 each accept anything.
bool matches_resolution(const efi_graphics_output_mode_info_t &info) {
  const auto &want = efi_video_options.res;
  return info.horizontal_resolution == want.width && info.vertical_resolution == want.height &&
         (want.format == efi_video_format_any || info.pixel_format == static_cast<u32>(want.format)) &&
         (want.depth == 0 || bit_count(info) == want.depth);
}

u32 choose_mode_number(u64 gop, const gop_mode_view &m) {
  const u32 wanted = efi_video_options.mode;
  if (wanted == m.current)
    return m.current;
  // Mode numbers run from 0 to max_mode - 1.
  if (wanted >= m.max_mode) {
    efi_printk(EFI_ERR "ERROR: Requested mode is invalid\n");
    return m.current;
  }
  efi_graphics_output_mode_info_t info;
  if (!query_mode(gop, wanted, &info)) {
    efi_printk(EFI_ERR "ERROR: Couldn't get mode information\n");
    return m.current;
  }
  if (info.pixel_format > usable_format_max) {
    efi_printk(EFI_ERR "ERROR: Invalid PixelFormat\n");
    return m.current;
  }
  return wanted;
}

u32 choose_resolution(u64 gop, const gop_mode_view &m) {
  // The current mode is tested first, so a match avoids a mode switch and the loop can skip it.
  if (matches_resolution(*m.info))
    return m.current;
  for (u32 i = 0; i < m.max_mode; i++) {
    efi_graphics_output_mode_info_t info;
    if (i == m.current || !query_mode(gop, i, &info) || info.pixel_format > usable_format_max)
      continue;
    if (matches_resolution(info))
      return i;
  }
  efi_printk(EFI_ERR "ERROR: Couldn't find requested mode\n");
  return m.current;
}

u32 choose_auto(u64 gop, const gop_mode_view &m) {
  u32 best = m.current;
  u32 best_area = m.info->horizontal_resolution * m.info->vertical_resolution;
  u8 best_depth = bit_count(*m.info);
  for (u32 i = 0; i < m.max_mode; i++) {
    efi_graphics_output_mode_info_t info;
    if (i == m.current || !query_mode(gop, i, &info) || info.pixel_format > usable_format_max)
      continue;
    const u32 area = info.horizontal_resolution * info.vertical_resolution;
    const u8 depth = bit_count(info);
    // Area decides and depth only breaks ties. From 1024x768 (786432 pixels), a 1280x600 mode
    // (768000) is not taken. On a full tie the earlier choice stays, so the current mode wins over
    // equals, and then the lowest number.
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = i;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

const char *format_name(u32 format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    // Empty because list_modes prints the bit count in place of a name.
    case PixelBitMask:
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      return "xxx";
  }
}

u32 list_modes(u64 gop, const gop_mode_view &m) {
  // With no modes there is no range to show.
  if (m.max_mode != 0)
    efi_printk("Available graphics modes are 0-%u\n", m.max_mode - 1);
  efi_write_text("  * = current mode\n  - = unusable mode\n");
  for (u32 i = 0; i < m.max_mode; i++) {
    efi_graphics_output_mode_info_t info;
    if (!query_mode(gop, i, &info))
      continue;
    // Precision 0 prints nothing for the value 0, so an rgb mode ends in -rgb and a 16-bit mask
    // mode in -16.
    const u8 depth = info.pixel_format == PixelBitMask ? bit_count(info) : 0;
    efi_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == m.current ? '*' : ' ',
               info.pixel_format > usable_format_max ? '-' : ' ', info.horizontal_resolution,
               info.vertical_resolution, format_name(info.pixel_format), depth);
  }
  efi_write_text("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key_t key;
  const efi_status_t status = efi_wait_key_timeout(efi_list_key_wait_us, &key);
  // Without a working key wait the list would scroll away at once, so a plain stall of the same
  // length takes its place.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    efi_printk(EFI_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_bs_call(stall, efi_list_key_wait_us);
  }
  // Listing changes nothing: the current mode is kept whichever way the wait ended.
  return m.current;
}

u32 choose(u64 gop, const gop_mode_view &m) {
  switch (efi_video_options.option) {
    case efi_video_mode:
      return choose_mode_number(gop, m);
    case efi_video_resolution:
      return choose_resolution(gop, m);
    case efi_video_auto:
      return choose_auto(gop, m);
    case efi_video_list:
      return list_modes(gop, m);
    default:
      return m.current;
  }
}

// The first usable instance on the console-out device, else the first usable.
u64 choose_instance(const void *handles, u64 count) {
  u64 first = 0;
  for (u64 i = 0; i < count; i++) {
    const efi_handle_t h = efi_handle_at(handles, i);
    const u64 gop = efi_u64_value(efi_handle_interface(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
    gop_mode_view m;
    // Usability is judged by the mode the instance is in now, so one that is currently blt-only is
    // passed over even if it has other modes.
    if (gop == 0 || !read_mode(gop, &m) || m.info->pixel_format > usable_format_max)
      continue;
    if (efi_handle_interface(h, EFI_CONSOLE_OUT_DEVICE_GUID) != nullptr)
      return gop;
    if (first == 0)
      first = gop;
  }
  return first;
}

void set_channel(u32 mask, u8 *position, u8 *size) { efi_gop_mask_position_size(mask, position, size); }

void fill_screen_info(screen_info *si, const gop_mode_view &m) {
  const efi_graphics_output_mode_info_t &info = *m.info;
  si->orig_video_isVGA = video_type_efi;
  si->lfb_width = static_cast<u16>(info.horizontal_resolution);
  si->lfb_height = static_cast<u16>(info.vertical_resolution);
  si->lfb_base = static_cast<u32>(m.frame_buffer_base);
  // A base of 0x4C0000000 is split into 0xC0000000 here above and 0x4 in the high half, and the
  // capability bit tells readers to join them.
  si->ext_lfb_base = static_cast<u32>(m.frame_buffer_base >> 32);
  if (si->ext_lfb_base != 0)
    si->capabilities |= video_capability_64bit_base;
  si->pages = 1;
  u32 depth;
  if (info.pixel_format == PixelBitMask) {
    const efi_pixel_bitmask_t &px = info.pixel_information;
    set_channel(px.red_mask, &si->red_pos, &si->red_size);
    set_channel(px.green_mask, &si->green_pos, &si->green_size);
    set_channel(px.blue_mask, &si->blue_pos, &si->blue_size);
    set_channel(px.reserved_mask, &si->rsvd_pos, &si->rsvd_size);
    // The depth adds up the channel sizes and so leaves gaps out, unlike the byte count below.
    depth = si->red_size + si->green_size + si->blue_size + si->rsvd_size;
    // Masks may leave gaps: a pixel takes the bytes up to its highest bit.
    const u32 all = masks_or(px);
    // Masks 0xf80000, 0xfc00 and 0xf8 give a depth of 5 + 6 + 5 = 16, but the highest bit is the
    // 24th, so a pixel takes 3 bytes.
    const u32 bytes_per_pixel = all == 0 ? 0 : (bits_through_highest(all) + 7) / 8;
    si->lfb_linelength = static_cast<u16>(bytes_per_pixel * info.pixels_per_scan_line);
  } else {
    // In memory order red comes first for rgb, which puts it in the low byte of the little-endian
    // pixel; otherwise blue takes that place.
    const bool rgb = info.pixel_format == PixelRedGreenBlueReserved8BitPerColor;
    si->red_size = si->green_size = si->blue_size = si->rsvd_size = channel_bits;
    si->red_pos = rgb ? 0 : 16;
    si->green_pos = 8;
    si->blue_pos = rgb ? 16 : 0;
    si->rsvd_pos = 24;
    depth = direct_bits;
    // Uses the scan line and not the width, because lines may be padded beyond the visible pixels.
    si->lfb_linelength = static_cast<u16>(4 * info.pixels_per_scan_line);
  }
  si->lfb_depth = static_cast<u16>(depth);
  // Needs the line length and height set above: 1920 pixels of 4 bytes make 7680 a line, and 1080
  // lines make 8294400 bytes.
  si->lfb_size = static_cast<u32>(si->lfb_linelength) * si->lfb_height;
  si->capabilities |= video_capability_skip_quirks;
}

// The resolution alone: the first UGA with PCI I/O, else the first that
// answers GetMode.
void setup_uga(screen_info *si) {
  u64 size = 0;
  if (efi_probe_handles(EFI_UGA_DRAW_PROTOCOL_GUID, &size) != EFI_BUFFER_TOO_SMALL)
    return;
  void *handles = nullptr;
  if (efi_bs_call(allocate_pool, EfiLoaderData, size, &handles) != EFI_SUCCESS)
    return;
  if (efi_fill_handles(EFI_UGA_DRAW_PROTOCOL_GUID, size, handles) != EFI_SUCCESS) {
    efi_bs_call(free_pool, handles);
    return;
  }
  u32 width = 0, height = 0;
  bool have_first = false;
  for (u64 i = 0; i < efi_handle_count(size); i++) {
    const efi_handle_t h = efi_handle_at(handles, i);
    void *uga = efi_handle_interface(h, EFI_UGA_DRAW_PROTOCOL_GUID);
    if (uga == nullptr)
      continue;
    const bool has_pci = efi_handle_interface(h, EFI_PCI_IO_PROTOCOL_GUID) != nullptr;
    u32 w = 0, hgt = 0, depth = 0, refresh = 0;
    if (efi_call_proto(efi_uga_draw_protocol, uga, get_mode, &w, &hgt, &depth, &refresh) != EFI_SUCCESS)
      continue;
    // Without PCI I/O only the first answer is kept. A later instance with PCI I/O still replaces
    // it and ends the search.
    if (have_first && !has_pci)
      continue;
    width = w;
    height = hgt;
    if (has_pci)
      break;
    have_first = true;
  }
  // If no instance gave a size, si is left untouched. The depth reported by GetMode is not used; a
  // fixed 32-bit layout with blue lowest is written.
  if (width != 0 || height != 0) {
    si->orig_video_isVGA = video_type_efi;
    si->lfb_width = static_cast<u16>(width);
    si->lfb_height = static_cast<u16>(height);
    si->lfb_depth = direct_bits;
    si->red_size = si->green_size = si->blue_size = si->rsvd_size = channel_bits;
    si->red_pos = 16;
    si->green_pos = 8;
    si->blue_pos = 0;
    si->rsvd_pos = 24;
  }
  efi_bs_call(free_pool, handles);
}

}  // namespace

u8 efi_gop_pixel_bit_count(u32 pixel_format, const efi_pixel_bitmask_t &masks) {
  if (pixel_format != PixelBitMask)
    return direct_bits;
  const u32 all = masks_or(masks);
  if (all == 0)
    return 0;
  // This is the span from the lowest to the highest used bit, gaps included: 0xf800, 0x07e0 and
  // 0x001f give 16 - 0 = 16.
  return static_cast<u8>(bits_through_highest(all) - lowest_bit(all));
}

// Treats the mask as one unbroken run of bits: 0x07e0 gives position 5 and size 11 - 5 = 6. An
// empty mask gives 0 for both.
void efi_gop_mask_position_size(u32 mask, u8 *position, u8 *size) {
  if (mask == 0) {
    *position = *size = 0;
    return;
  }
  *position = static_cast<u8>(lowest_bit(mask));
  *size = static_cast<u8>(bits_through_highest(mask) - lowest_bit(mask));
}

efi_status_t efi_wait_key_timeout(u64 microseconds, efi_input_key_t *key) {
  const u64 con_in = efi_table_attr(efi_system_table, efi_system_table, con_in);
  if (con_in == 0)
    return EFI_UNSUPPORTED;
  efi_event_t timer = nullptr;
  efi_status_t status = efi_bs_call(create_event, EFI_EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS)
    return status;
  // 10,000,000 microseconds become 100,000,000 units of 100 ns, which is 10 seconds.
  status = efi_bs_call(set_timer, timer, TimerRelative, microseconds * timer_units_per_us);
  if (status == EFI_SUCCESS) {
    const u64 key_event = efi_table_attr(efi_simple_text_input_protocol, con_in, wait_for_key);
    // The pair in the firmware's width, as WaitForEvent reads it.
    u64 events64[2] = {key_event, efi_u64_value(timer)};
    u32 events32[2] = {static_cast<u32>(key_event), static_cast<u32>(efi_u64_value(timer))};
    // 32-bit firmware reads 4-byte event handles, so a 64-bit array would show it the wrong second
    // entry.
    void *events = efi_is_64bit() ? static_cast<void *>(events64) : static_cast<void *>(events32);
    efi_uintn_t index = 0;
    status = efi_bs_call(wait_for_event, 2, events, &index);
    // The index follows the array order: 0 is the key event, 1 the timer. The two orders must
    // change together.
    if (status == EFI_SUCCESS)
      status = index == 0 ? efi_call_proto(efi_simple_text_input_protocol, con_in, read_keystroke, key)
                          : EFI_TIMEOUT;
  }
  // Reached on every path once the event exists, including a failed set_timer.
  efi_bs_call(close_event, timer);
  return status;
}

efi_status_t efi_configure_graphics(screen_info *si, const efi_guid_t &guid, u64 size) {
  void *handles = nullptr;
  efi_status_t status = efi_bs_call(allocate_pool, EfiLoaderData, size, &handles);
  if (status != EFI_SUCCESS)
    return status;
  status = efi_fill_handles(guid, size, handles);
  if (status != EFI_SUCCESS) {
    efi_bs_call(free_pool, handles);
    return status;
  }
  const u64 gop = choose_instance(handles, efi_handle_count(size));
  if (gop == 0) {
    efi_bs_call(free_pool, handles);
    return EFI_NOT_FOUND;
  }
  gop_mode_view m;
  // The result needs no check: choose_instance returned this instance only after the same read
  // succeeded.
  read_mode(gop, &m);
  const u32 wanted = choose(gop, m);
  // A refused mode is only reported; the read below then describes whatever mode is in force.
  if (wanted != m.current &&
      efi_call_proto(efi_graphics_output_protocol, gop, set_mode, wanted) != EFI_SUCCESS)
    efi_printk(EFI_ERR "ERROR: Failed to set requested mode\n");
  // A firmware that drops its mode information on SetMode leaves nothing to describe.
  if (read_mode(gop, &m))
    fill_screen_info(si, m);
  efi_bs_call(free_pool, handles);
  // Success even if the second read failed, so the caller does not go on to UGA.
  return EFI_SUCCESS;
}

void efi_setup_graphics(screen_info *si) {
  u64 size = 0;
  const efi_status_t probe = efi_probe_handles(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &size);
  if (probe == EFI_SUCCESS)
    return;
  // Any failure inside efi_configure_graphics, a lack of memory included, falls through to UGA.
  if (probe == EFI_BUFFER_TOO_SMALL && efi_configure_graphics(si, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) == EFI_SUCCESS)
    return;
  setup_uga(si);
}

}  // namespace orvex
