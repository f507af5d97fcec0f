#pragma once
// What the 32-bit UEFI entries keep for the 64-bit code that runs after them:
// the firmware's descriptor tables and selectors (restored around every call
// into 32-bit firmware), its stack and the entry's arguments. Shared by the
// entry assembly (through the generated offsets header) and the stub.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

struct [[gnu::packed]] efi_mixed_desc_ptr {
  u16 limit;
  u64 base;  // SGDT/SIDT in 32-bit mode store the low 4 bytes only
};

struct [[gnu::packed]] efi_mixed_save {
  efi_mixed_desc_ptr firmware_gdtr;
  efi_mixed_desc_ptr firmware_idtr;
  u16 firmware_cs;
  u16 firmware_ds;
  u32 firmware_esp;
  u32 image_handle;
  u32 system_table;
  u32 boot_params;  // 0 on the PE road; the loader's record on the handover road
};
static_assert(sizeof(efi_mixed_desc_ptr) == 10);
static_assert(offsetof(efi_mixed_save, firmware_idtr) == 10);
static_assert(offsetof(efi_mixed_save, firmware_cs) == 20);
static_assert(offsetof(efi_mixed_save, firmware_ds) == 22);
static_assert(offsetof(efi_mixed_save, firmware_esp) == 24);
static_assert(offsetof(efi_mixed_save, image_handle) == 28);
static_assert(offsetof(efi_mixed_save, system_table) == 32);
static_assert(offsetof(efi_mixed_save, boot_params) == 36);
static_assert(sizeof(efi_mixed_save) == 40);

// 1 unless a 32-bit entry switched the image to mixed mode. Read by the
// 32-bit protected-mode entry to choose its way into 64-bit code.
extern "C" u8 efi_firmware_is_64bit;
extern "C" efi_mixed_save efi_mixed_save_area;

// The provisional record the 32-bit entries hand the protected-mode entry:
// only kernel_alignment and init_size are read from it.
inline constexpr u32 efi_mixed_provisional_bytes = 0x1000;
inline constexpr u32 efi_mixed_provisional_alignment = 0x1000;

}  // namespace orvex
