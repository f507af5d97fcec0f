#pragma once
// Assembles the image file from the linked real-mode and protected-mode
// parts: the PE/COFF view, the boot-protocol header with every computed
// field, the .compat record, the kernel version text and image_crc32. Every
// input is checked; an inconsistent one is refused with a message.
#include <string>
#include <vector>

#include "orvex/types.h"

namespace orvex::image_builder {

// What the kernel proper's build measured.
struct payload_facts {
  u32 payload_input_size;
  u32 payload_output_size;
  u64 kernel_extent_size;
  u64 payload_inflate_overrun;
};

struct image_inputs {
  std::vector<u8> real_mode;      // the real-mode part, flat, linked at 0
  std::vector<u8> protected_elf;  // the protected-mode part, linked at 0
  payload_facts payload;
  std::string kernel_version_text;
  // The symbols of the UEFI entries: the PE entry point, the .compat
  // record's 32-bit entry, and the 32-bit EFI handover entry whose 64-bit
  // twin lies 0x200 bytes later (empty: the image has no handover entries).
  std::string pe_entry_symbol = "efi_image_entry";
  std::string compat_entry_symbol = "efi_image_entry_32";
  std::string handover_entry_symbol;
  bool handover_32_works = false;  // advertise the 32-bit handover entry too
};

// Where things ended up, for the caller's report and for tests.
struct image_layout {
  u32 real_mode_size;       // also the file offset of the protected-mode part
  u32 compat_offset;
  u32 version_text_offset;
  u32 protected_size;       // syssize * 16, image_crc32 in its last 4 bytes
  u64 data_offset;          // start of .data in the protected-mode part
  u64 copied_size;          // code and initialised data, what the 64-bit entry copies
  u64 extent;               // the image's memory from the 32-bit entry to its end
  u32 payload_offset;
  u32 payload_length;
  u32 code_offset;
  u32 kernel_info_offset;
  u32 handover_offset;      // the 32-bit EFI handover entry; the 64-bit one is 0x200 on
  u32 init_size;
  u32 pe_entry;
  u32 compat_entry;
  u16 xloadflags;
};

bool build_image(const image_inputs &in, std::vector<u8> *file, image_layout *layout, std::string *error);

}  // namespace orvex::image_builder
