#pragma once
// Devices of the stand-in UEFI firmware (fake_efi.h): graphics output
// instances with their mode lists, UGA draw instances, PCI I/O devices with
// configuration space and option ROMs, SMBIOS records, and Apple firmware's
// device-properties and set-OS protocols.
//
// Unlike the single-instance protocols of fake_efi_protocols.h, several of
// each can live at once: each is its own handle, found by the firmware in
// creation order, and taken off the firmware when destroyed. Members run through fake_efi::serve under the names given.
#include <optional>
#include <string>
#include <vector>

#include "orvex/efi/graphics_output.h"
#include "tests/support/fake_efi.h"

namespace orvex::test {

struct fake_efi_gop_mode {
  u32 width;
  u32 height;
  u32 format;  // efi_graphics_pixel_format
  efi_pixel_bitmask_t masks{};
  u32 pixels_per_scan_line = 0;  // 0: the width
};

// "QueryMode" (mode information from pool, freed by the caller), "SetMode".
struct fake_efi_gop {
  fake_efi_gop(fake_efi &fw, std::vector<fake_efi_gop_mode> modes, u32 current,
               bool console_out = false, u64 frame_buffer = 0x8000'0000);
  ~fake_efi_gop();
  // Points the Mode record at its current mode.
  void sync();
  u64 handle = 0;
  u64 interface = 0;
  u64 mode_record = 0;
  u64 info = 0;
  u64 frame_buffer = 0;
  std::vector<fake_efi_gop_mode> modes;
  u32 current = 0;
  std::vector<u32> set_calls;
  efi_status_t set_status = EFI_SUCCESS;
};

// "GetMode" answers the resolution (or get_status); with_pci also puts a PCI
// I/O interface on its handle.
struct fake_efi_uga {
  fake_efi_uga(fake_efi &fw, u32 width, u32 height, bool with_pci);
  ~fake_efi_uga();
  u64 handle = 0;
  u64 interface = 0;
  u32 width, height;
  efi_status_t get_status = EFI_SUCCESS;
};

// "Pci.Read", "Pci.Write" over 256 bytes of configuration space,
// "GetLocation". Reads or writes of one offset can be failed.
struct fake_efi_pci_device {
  fake_efi_pci_device(fake_efi &fw, u16 vendor, u16 device, u16 class_word, u64 bus, u64 dev = 0, u64 function = 0,
                      u64 segment = 0);
  ~fake_efi_pci_device();
  // Places the ROM in firmware memory and points RomImage at it.
  void set_rom(const std::vector<u8> &rom);
  // RomSize and RomImage as given, for sizes no memory backs.
  void set_rom_fields(u64 size, u64 image);
  u16 config_word(u32 offset) const;
  void set_config_word(u32 offset, u16 value);
  u64 handle = 0;
  u64 interface = 0;
  u8 config[256]{};
  u64 segment, bus, dev, function;
  efi_status_t location_status = EFI_SUCCESS;
  std::vector<u32> fail_read_at;   // configuration offsets whose reads fail
  bool fail_writes = false;
  std::vector<std::pair<u32, u16>> writes;  // (offset, 16-bit value)
};

// "SmbiosGetNext" over whole records (formatted area and strings), found by
// type from the start handle.
struct fake_efi_smbios {
  explicit fake_efi_smbios(fake_efi &fw, const std::vector<std::vector<u8>> &records);
  ~fake_efi_smbios();
  u64 handle = 0;
  u64 interface = 0;
  std::vector<u64> records;  // their addresses
};

// "GetAllProperties": answers the blob, or EFI_BUFFER_TOO_SMALL with its
// size; each of the first `grow_times` copies first grows the blob by
// `grow_by` bytes, as a firmware adding properties meanwhile would.
struct fake_efi_apple_properties {
  fake_efi_apple_properties(fake_efi &fw, std::vector<u8> blob, u64 version = 0x10000);
  ~fake_efi_apple_properties();
  u64 handle = 0;
  u64 interface = 0;
  std::vector<u8> blob;
  unsigned grow_times = 0;
  unsigned grow_by = 0;
  efi_status_t copy_status = EFI_SUCCESS;  // of a copy that fits
  std::optional<u32> reported_size;        // what a fitting copy claims, when it lies
};

// "SetOsVendor", "SetOsVersion": record the texts.
struct fake_efi_apple_set_os {
  fake_efi_apple_set_os(fake_efi &fw, u64 version);
  ~fake_efi_apple_set_os();
  u64 handle = 0;
  u64 interface = 0;
  std::vector<std::string> vendors, versions;
  efi_status_t status = EFI_SUCCESS;
};

}  // namespace orvex::test
