// Files named by an option in the load options, read from a UEFI file system
// into one allocation.
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/initrd.h"
#include "drivers/firmware/efi/stub/load_options.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "orvex/efi/file_loading.h"
#include "orvex/efi/loaded_image.h"

namespace orvex {

// Looked up when the first file name is tried and kept for later ones; efi_file_loading_reset
// clears it so that the next name looks it up again.
void *efi_device_path_from_text;

void efi_file_loading_reset() { efi_device_path_from_text = nullptr; }

namespace {

constexpr efi_char16_t unit_nul = 0;
constexpr efi_char16_t unit_line_feed = u'\n';
constexpr efi_char16_t unit_space = u' ';
constexpr efi_char16_t unit_slash = u'/';
constexpr efi_char16_t unit_backslash = u'\\';

// The allocation holding the files so far.
struct file_area {
  u64 address;
  u64 size;       // bytes of file data in it
  // size may pass this value as long as both round up to the same number of pages, because grow
  // compares pages and not bytes.
  u64 allocated;  // bytes it was allocated for
};

void close(void *handle) { efi_call_proto(efi_file_protocol, handle, close); }

bool is_name_end(efi_char16_t unit) {
  return unit == unit_nul || unit == unit_line_feed || unit == unit_space;
}

// Opens the volume that the name itself points at through its device path;
// on success the name is replaced by the path's file part.
efi_status_t open_volume_by_path(efi_char16_t *name, void **volume) {
  // A failed lookup leaves the pointer null, so a later file tries again, and EFI_UNSUPPORTED
  // sends load_one to the image's own volume.
  if (efi_device_path_from_text == nullptr &&
      efi_bs_call(locate_protocol, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                  &efi_device_path_from_text) != EFI_SUCCESS) {
    efi_device_path_from_text = nullptr;
    return EFI_UNSUPPORTED;
  }
  void *path = efi_call_table(efi_device_path_from_text_protocol, efi_device_path_from_text,
                              convert_text_to_device_path, name);
  if (path == nullptr)
    return EFI_NOT_FOUND;
  efi_handle_t handle = nullptr;
  void *fs = nullptr;
  // LocateDevicePath moves path past the part that led to the volume, so what remains should start
  // with the file node checked below.
  if (efi_bs_call(locate_device_path, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) !=
          EFI_SUCCESS ||
      efi_bs_call(handle_protocol, handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs) != EFI_SUCCESS)
    return EFI_NOT_FOUND;

  // Copied out because device path nodes need not be aligned in memory.
  efi_generic_dev_path node;
  memcpy(&node, path, sizeof node);
  if (node.type != EFI_DEV_MEDIA || node.sub_type != EFI_DEV_MEDIA_FILE) {
    efi_printk(EFI_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", node.type,
               node.sub_type);
    return EFI_LOAD_ERROR;
  }
  // length counts the 4-byte node header too: a length of 24 gives (24 - 4) / 2 = 10 units. A
  // length below the header gives 0 instead of wrapping round. With the cap, name must have room
  // for efi_file_name_max_units + 1 units, the last one for the NUL.
  u64 units = node.length < sizeof node ? 0 : (node.length - sizeof node) / sizeof(efi_char16_t);
  if (units > efi_file_name_max_units)
    units = efi_file_name_max_units;
  memcpy(name, static_cast<const u8 *>(path) + sizeof node, units * sizeof(efi_char16_t));
  name[units] = unit_nul;

  const efi_status_t status = efi_call_proto(efi_simple_file_system_protocol, fs, open_volume, volume);
  if (status != EFI_SUCCESS)
    efi_printk(EFI_ERR "ERROR: Failed to open volume\n");
  return status;
}

efi_status_t open_image_volume(const void *loaded_image, void **volume) {
  void *fs = nullptr;
  // The volume is the one on the device that the running image was loaded from.
  const u64 device = efi_table_attr(efi_loaded_image_protocol, loaded_image, device_handle);
  efi_status_t status =
      efi_bs_call(handle_protocol, efi_pointer(device), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = efi_call_proto(efi_simple_file_system_protocol, fs, open_volume, volume);
  if (status != EFI_SUCCESS)
    efi_printk(EFI_ERR "ERROR: Failed to open volume\n");
  return status;
}

// Makes room for new_size bytes, keeping what the area holds; the area is
// left as it was on failure.
efi_status_t grow(file_area *area, u64 new_size, u64 soft_limit, u64 hard_limit) {
  // With 4 KiB pages, 5000 bytes take two pages, so growing to 8000 needs no new allocation while
  // growing to 9000 does. An empty file also returns here and leaves the area as it was.
  if (efi_size_to_pages(new_size) <= efi_size_to_pages(area->allocated))
    return EFI_SUCCESS;
  u64 address = 0;
  // Preset so that the hard limit is tried at once when the soft limit is not below it. After a
  // soft attempt, only a lack of memory leads to the second try; other errors are returned.
  efi_status_t status = EFI_OUT_OF_RESOURCES;
  if (soft_limit < hard_limit)
    status = efi_allocate_pages_below(new_size, &address, soft_limit);
  if (status == EFI_OUT_OF_RESOURCES)
    status = efi_allocate_pages_below(new_size, &address, hard_limit);
  if (status != EFI_SUCCESS)
    return status;
  if (area->address != 0) {
    // The old pages are freed after their size bytes are copied, and area changes only once the
    // new allocation exists.
    memcpy(efi_pointer(address), efi_pointer(area->address), area->size);
    efi_free_pages(area->allocated, area->address);
  }
  area->address = address;
  area->allocated = new_size;
  return EFI_SUCCESS;
}

// Reads size bytes to dest. A firmware that reports success with no bytes
// (or more than asked) before the end would keep the loop going for ever.
efi_status_t read_all(void *file, u8 *dest, u64 size) {
  while (size != 0) {
    // The condition groups as (nochunk or short remainder): either one asks for everything left,
    // otherwise one chunk is read.
    const u64 want = efi_opt_nochunk || size < efi_read_chunk_size ? size : efi_read_chunk_size;
    // Read takes the wanted count in got and writes back the count delivered, so want keeps the
    // original for the check.
    efi_uintn_t got = want;
    efi_status_t status = efi_call_proto(efi_file_protocol, file, read, &got, dest);
    if (status == EFI_SUCCESS && (got == 0 || got > want))
      status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) {
      efi_printk(EFI_ERR "ERROR: Failed to read file\n");
      return status;
    }
    dest += got;
    size -= got;
  }
  return EFI_SUCCESS;
}

// One named file appended to the area.
efi_status_t load_one(const void *loaded_image, efi_file_info_buffer *info, file_area *area,
                      u64 soft_limit, u64 hard_limit) {
  void *volume = nullptr;
  // May replace info->name by the file part of the path. The two statuses below mean the name did
  // not lead to a volume; other failures end the load.
  efi_status_t status = open_volume_by_path(info->name, &volume);
  if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND)
    status = open_image_volume(loaded_image, &volume);
  if (status != EFI_SUCCESS)
    return status;

  // UEFI file systems separate directories with backslashes. This follows the path lookup, which
  // sees the name as it was typed.
  for (efi_char16_t *c = info->name; *c != unit_nul; c++)
    if (*c == unit_slash)
      *c = unit_backslash;
  void *file = nullptr;
  status = efi_call_proto(efi_file_protocol, volume, open, &file, info->name,
                          static_cast<efi_u64_t>(EFI_FILE_MODE_READ), static_cast<efi_u64_t>(0));
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to open file: %ls\n", info->name);
    close(volume);
    return status;
  }

  // GetInfo may write over the whole record, including the name, so info->name is not used after
  // this call.
  efi_uintn_t info_size = sizeof *info;
  status = efi_call_proto(efi_file_protocol, file, get_info, &EFI_FILE_INFO_GUID, &info_size, info);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to get file info\n");
    close(file);
    close(volume);
    return status;
  }

  const u64 file_size = info->file_size;
  u64 new_size;
  // Stands as the result when the sum of the sizes overflows and grow is not called.
  status = EFI_OUT_OF_RESOURCES;
  if (!__builtin_add_overflow(area->size, file_size, &new_size))
    status = grow(area, new_size, soft_limit, hard_limit);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to allocate memory for files\n");
    close(file);
    close(volume);
    return status;
  }

  status = read_all(file, static_cast<u8 *>(efi_pointer(area->address)) + area->size, file_size);
  close(file);
  close(volume);
  // size moves only after a complete read, so the bytes of a failed file do not count as part of
  // the area.
  if (status == EFI_SUCCESS)
    area->size = new_size;
  return status;
}

}  // namespace

efi_status_t efi_load_files_from_cmdline(const void *loaded_image, const efi_char16_t *option,
                                         int option_size, u64 soft_limit, u64 hard_limit,
                                         u64 *load_addr, u64 *load_size) {
  if (load_addr == nullptr || load_size == nullptr)
    return EFI_INVALID_PARAMETER;

  const void *options =
      efi_pointer(efi_table_attr(efi_loaded_image_protocol, loaded_image, load_options));
  u32 options_size =
      static_cast<u32>(efi_table_attr(efi_loaded_image_protocol, loaded_image, load_options_size));
  efi_unwrap_load_option(&options, &options_size);
  const u8 *text = static_cast<const u8 *>(options);
  // Null options give zero units, so text is not read at all.
  const u64 units = options == nullptr ? 0 : options_size / sizeof(efi_char16_t);
  const u64 option_units = static_cast<u64>(option_size) / sizeof(efi_char16_t);
  // Units are copied byte by byte because the load options may start at an odd address.
  auto unit_at = [text](u64 i) {
    efi_char16_t unit;
    memcpy(&unit, text + i * sizeof unit, sizeof unit);
    return unit;
  };

  efi_file_info_buffer info;
  file_area area{0, 0, 0};
  efi_status_t status = EFI_SUCCESS;
  u64 p = 0;
  // At least one unit must follow the option: with 20 units and an option of 7, the last position
  // tried is 12.
  while (p + option_units < units) {
    if (bcmp(text + p * sizeof(efi_char16_t), option, option_units * sizeof(efi_char16_t)) != 0) {
      p++;
      continue;
    }
    p += option_units;
    // Leading separators are dropped, so after the option, /a/b is stored as a/b, and load_one
    // opens it as a\b.
    while (p < units && (unit_at(p) == unit_slash || unit_at(p) == unit_backslash))
      p++;
    u64 n = 0;
    while (p < units && n < efi_file_name_max_units && !is_name_end(unit_at(p)))
      info.name[n++] = unit_at(p++);
    info.name[n] = unit_nul;
    if (p < units && is_name_end(unit_at(p)))
      p++;
    // An option with no name after it names no file.
    if (n == 0)
      continue;

    status = load_one(loaded_image, &info, &area, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
      // One failed file discards those loaded before it, and the caller's outputs stay unwritten.
      efi_free_pages(area.allocated, area.address);
      return status;
    }
  }

  *load_addr = area.address;
  *load_size = area.size;
  // EFI_NOT_READY covers both no option found and named files that were all empty; address and
  // size are then both 0.
  return area.size == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // namespace orvex
