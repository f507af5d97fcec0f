#pragma once
// The initial RAM disk: from a boot loader's LoadFile2 provider on a fixed
// vendor media path, else from the files that "initrd=" options name; it is
// published as a configuration table for the kernel proper.
#include <stddef.h>

#include "drivers/firmware/efi/stub/utf16_text.h"
#include "orvex/efi/device_path.h"
#include "orvex/efi/efi_types.h"
#include "orvex/efi/file_loading.h"

namespace orvex {

inline constexpr efi_guid_t ORVEX_EFI_INITRD_MEDIA_GUID =
    efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac74, 0xca55'5231'cc68);

struct orvex_efi_initrd {
  u64 base;
  u64 size;
};
static_assert(sizeof(orvex_efi_initrd) == 16);

inline constexpr u8 EFI_DEV_MEDIA = 4;
inline constexpr u8 EFI_DEV_MEDIA_VENDOR = 3;
inline constexpr u8 EFI_DEV_MEDIA_FILE = 4;

struct efi_vendor_dev_path {
  efi_generic_dev_path header;
  efi_guid_t vendorguid;
} __attribute__((packed));
static_assert(sizeof(efi_vendor_dev_path) == 20);

struct efi_initrd_dev_path {
  efi_vendor_dev_path vendor;
  efi_generic_dev_path end;
} __attribute__((packed));
static_assert(sizeof(efi_initrd_dev_path) == 24);

extern const efi_initrd_dev_path efi_initrd_media_device_path;

// The option and what it names, UTF-16 without a NUL.
inline constexpr auto efi_initrd_option = efi_utf16("initrd=");
inline constexpr int efi_initrd_option_size = sizeof(efi_initrd_option.units) - sizeof(efi_char16_t);

// Read size per Read call unless "efi=nochunk".
inline constexpr u64 efi_read_chunk_size = 0x10'0000;

// Cached device-path-from-text protocol; looked up again while null.
extern void *efi_device_path_from_text;
void efi_file_loading_reset();  // the protocol not looked up yet

// loaded_image is null on the handover roads (no "initrd=" files then). On
// success with a RAM disk *table (when given) receives the installed table.
efi_status_t efi_load_and_publish_initrd(const void *loaded_image, u64 soft_limit, u64 hard_limit,
                                         orvex_efi_initrd **table);

// Every file that option (option_size bytes) names in the load options, back
// to back in one allocation. EFI_NOT_READY when they name no file or only
// empty ones; on any failure nothing stays allocated or open.
efi_status_t efi_load_files_from_cmdline(const void *loaded_image, const efi_char16_t *option,
                                         int option_size, u64 soft_limit, u64 hard_limit,
                                         u64 *load_addr, u64 *load_size);

}  // namespace orvex
