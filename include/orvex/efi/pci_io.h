/*
 * Reaches one PCI device through the firmware: pci_read and pci_write access its configuration
 * space, get_location tells where it sits, and rom_size with rom_image describe its option ROM in
 * memory. Those last two are data fields that are read directly, not calls. The slots held as
 * plain integers keep the firmware's order, so none can be dropped or moved.
 */
#pragma once
// The PCI I/O protocol: configuration access, the device's location and its
// option ROM image.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr efi_guid_t EFI_PCI_IO_PROTOCOL_GUID =
    efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9eec, 0xb23e'3f50'029a);

// The value is the base-2 logarithm of the unit's size in bytes: EfiPciIoWidthUint32 is 2, and 1
// << 2 = 4.
enum efi_pci_io_width : u32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

using efi_pci_io_config_fn = efi_status_t(EFIAPI *)(void *self, efi_pci_io_width width, u32 offset,
                                                    efi_uintn_t count, void *buffer);

// The firmware's Mem, Io and Pci members are {Read, Write} pairs, laid out
// flat here.
struct efi_pci_io_protocol_64_t {
  u64 poll_mem;
  u64 poll_io;
  u64 mem_read;
  u64 mem_write;
  u64 io_read;
  u64 io_write;
  // count is in units of width, not bytes: EfiPciIoWidthUint16 with a count of 2 reads 4 bytes
  // into the buffer.
  efi_pci_io_config_fn pci_read;
  efi_pci_io_config_fn pci_write;
  u64 copy_mem;
  u64 map;
  u64 unmap;
  u64 allocate_buffer;
  u64 free_buffer;
  u64 flush;
  // 32-bit firmware writes only the low 4 bytes of each output, so all four variables should start
  // at zero.
  efi_status_t(EFIAPI *get_location)(void *self, efi_uintn_t *segment, efi_uintn_t *bus,
                                     efi_uintn_t *device, efi_uintn_t *function);
  u64 attributes;
  u64 get_bar_attributes;
  u64 set_bar_attributes;
  u64 rom_size;
  u64 rom_image;
};
static_assert(offsetof(efi_pci_io_protocol_64_t, pci_read) == 48);
static_assert(offsetof(efi_pci_io_protocol_64_t, get_location) == 112);
static_assert(offsetof(efi_pci_io_protocol_64_t, rom_size) == 144);
static_assert(offsetof(efi_pci_io_protocol_64_t, rom_image) == 152);

// RomSize is a UINT64 in both widths, aligned on 8.
struct efi_pci_io_protocol_32_t {
  u32 poll_mem;
  u32 poll_io;
  u32 mem_read;
  u32 mem_write;
  u32 io_read;
  u32 io_write;
  u32 pci_read;
  u32 pci_write;
  u32 copy_mem;
  u32 map;
  u32 unmap;
  u32 allocate_buffer;
  u32 free_buffer;
  u32 flush;
  u32 get_location;
  u32 attributes;
  u32 get_bar_attributes;
  u32 set_bar_attributes;
  // Eighteen 4-byte slots end at 72, already a multiple of 8, so no padding is needed before it;
  // the 64-bit form has 18 * 8 = 144.
  u64 rom_size;
  u32 rom_image;
  u32 pad;
};
static_assert(offsetof(efi_pci_io_protocol_32_t, pci_read) == 24);
static_assert(offsetof(efi_pci_io_protocol_32_t, get_location) == 56);
static_assert(offsetof(efi_pci_io_protocol_32_t, rom_size) == 72);
static_assert(offsetof(efi_pci_io_protocol_32_t, rom_image) == 80);

}  // namespace orvex
