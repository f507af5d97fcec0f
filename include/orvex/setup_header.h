#pragma once
// The boot-protocol header: 123 bytes at offset 0x1F1 of the image file and,
// at the same offset, the member hdr of boot_params. Loaders read and fill it,
// so every field sits at a fixed, unaligned offset: the record is packed.
#include <stddef.h>

#include "orvex/kernel_link.h"
#include "orvex/types.h"

namespace orvex {

struct __attribute__((packed)) setup_header {
  u8 setup_sects;
  u16 root_flags;
  u32 syssize;
  u16 ram_size;
  u16 vid_mode;
  u16 root_dev;
  u16 boot_flag;
  u16 jump;
  u32 header;
  u16 version;
  u32 realmode_swtch;
  u16 start_sys_seg;
  u16 kernel_version;
  u8 type_of_loader;
  u8 loadflags;
  u16 setup_move_size;
  u32 code32_start;
  u32 ramdisk_image;
  u32 ramdisk_size;
  u32 bootsect_kludge;
  u16 heap_end_ptr;
  u8 ext_loader_ver;
  u8 ext_loader_type;
  u32 cmd_line_ptr;
  u32 initrd_addr_max;
  u32 kernel_alignment;
  u8 relocatable_kernel;
  u8 min_alignment;
  u16 xloadflags;
  u32 cmdline_size;
  u32 hardware_subarch;
  u64 hardware_subarch_data;
  u32 payload_offset;
  u32 payload_length;
  u64 setup_data;
  u64 pref_address;
  u32 init_size;
  u32 handover_offset;
  u32 kernel_info_offset;
};

// Where the header lies in the image file and in boot_params.
inline constexpr size_t setup_header_offset = 0x1F1;
inline constexpr size_t setup_header_size = 0x7B;

inline constexpr u16 boot_flag_signature = 0xAA55;
inline constexpr u32 setup_header_magic = 0x5372'6448;  // "HdrS" read little-endian

// loadflags
inline constexpr u8 loadflags_loaded_high = 1u << 0;    // protected-mode part at 0x100000
inline constexpr u8 loadflags_kaslr = 1u << 1;          // load-address randomisation was attempted
inline constexpr u8 loadflags_can_use_heap = 1u << 7;   // heap_end_ptr is valid

// xloadflags
inline constexpr u16 xlf_kernel_64 = 1u << 0;               // 64-bit entry 0x200 after the 32-bit one
inline constexpr u16 xlf_can_be_loaded_above_4g = 1u << 1;
inline constexpr u16 xlf_efi_handover_32 = 1u << 2;
inline constexpr u16 xlf_efi_handover_64 = 1u << 3;
inline constexpr u16 xlf_efi_restartable = 1u << 4;         // restartable with runtime services kept
inline constexpr u16 xlf_5level = 1u << 5;                  // boots with 5-level paging already on
inline constexpr u16 xlf_5level_enabled = 1u << 6;
inline constexpr u16 xlf_mem_encryption = 1u << 7;          // set at run time on an encryption request

static_assert(sizeof(setup_header) == setup_header_size);
static_assert(offsetof(setup_header, setup_sects) == 0x00);
static_assert(offsetof(setup_header, root_flags) == 0x01);
static_assert(offsetof(setup_header, syssize) == 0x03);
static_assert(offsetof(setup_header, ram_size) == 0x07);
static_assert(offsetof(setup_header, vid_mode) == 0x09);
static_assert(offsetof(setup_header, root_dev) == 0x0B);
static_assert(offsetof(setup_header, boot_flag) == 0x0D);
static_assert(offsetof(setup_header, jump) == 0x0F);
static_assert(offsetof(setup_header, header) == 0x11);
static_assert(offsetof(setup_header, version) == 0x15);
static_assert(offsetof(setup_header, realmode_swtch) == 0x17);
static_assert(offsetof(setup_header, start_sys_seg) == 0x1B);
static_assert(offsetof(setup_header, kernel_version) == 0x1D);
static_assert(offsetof(setup_header, type_of_loader) == 0x1F);
static_assert(offsetof(setup_header, loadflags) == 0x20);
static_assert(offsetof(setup_header, setup_move_size) == 0x21);
static_assert(offsetof(setup_header, code32_start) == 0x23);
static_assert(offsetof(setup_header, ramdisk_image) == 0x27);
static_assert(offsetof(setup_header, ramdisk_size) == 0x2B);
static_assert(offsetof(setup_header, bootsect_kludge) == 0x2F);
static_assert(offsetof(setup_header, heap_end_ptr) == 0x33);
static_assert(offsetof(setup_header, ext_loader_ver) == 0x35);
static_assert(offsetof(setup_header, ext_loader_type) == 0x36);
static_assert(offsetof(setup_header, cmd_line_ptr) == 0x37);
static_assert(offsetof(setup_header, initrd_addr_max) == 0x3B);
static_assert(offsetof(setup_header, kernel_alignment) == 0x3F);
static_assert(offsetof(setup_header, relocatable_kernel) == 0x43);
static_assert(offsetof(setup_header, min_alignment) == 0x44);
static_assert(offsetof(setup_header, xloadflags) == 0x45);
static_assert(offsetof(setup_header, cmdline_size) == 0x47);
static_assert(offsetof(setup_header, hardware_subarch) == 0x4B);
static_assert(offsetof(setup_header, hardware_subarch_data) == 0x4F);
static_assert(offsetof(setup_header, payload_offset) == 0x57);
static_assert(offsetof(setup_header, payload_length) == 0x5B);
static_assert(offsetof(setup_header, setup_data) == 0x5F);
static_assert(offsetof(setup_header, pref_address) == 0x67);
static_assert(offsetof(setup_header, init_size) == 0x6F);
static_assert(offsetof(setup_header, handover_offset) == 0x73);
static_assert(offsetof(setup_header, kernel_info_offset) == 0x77);
// The real-mode entry's jump sits at file offset 0x200.
static_assert(setup_header_offset + offsetof(setup_header, jump) == 0x200);

// ------------------------------------------------ values the image carries
// Fixed fields of the header as the image file holds them; the computed ones
// (sizes, offsets, init_size) are filled by the image's build.
inline constexpr u16 setup_header_version = 0x020F;  // protocol 2.15
inline constexpr u16 setup_root_flags_readonly = 1;
inline constexpr u16 setup_vid_mode_normal = 0xFFFF;
inline constexpr u16 setup_start_sys_seg = 0x1000;
inline constexpr u16 setup_move_size_default = 0x8000;
inline constexpr u32 setup_code32_start_default = 0x10'0000;
// The end of the setup image plus its stack, minus 0x200 (setup_layout.h).
inline constexpr u16 setup_heap_end_ptr_default = 0x5E00;
inline constexpr u32 setup_initrd_addr_max = 0x7FFF'FFFF;
inline constexpr u32 setup_kernel_alignment = load_segment_align;
inline constexpr u8 setup_min_alignment_log2 = 21;
static_assert(1ull << setup_min_alignment_log2 == setup_kernel_alignment);
inline constexpr u32 setup_cmdline_size = 2047;
inline constexpr u64 setup_pref_address = kernel_link_phys;
inline constexpr u8 setup_sector_size_log2 = 9;
inline constexpr u32 setup_sector_size = 1u << setup_sector_size_log2;
inline constexpr u32 syssize_unit = 16;  // syssize counts 16-byte paragraphs
// kernel_version holds the version text's file offset minus this.
inline constexpr u32 setup_kernel_version_bias = 0x200;
// The real-mode entry: a short jump at 0x200 over the header to the code.
inline constexpr u32 setup_real_mode_entry = 0x200;
inline constexpr u8 x86_short_jump_opcode = 0xEB;
// The 64-bit protected-mode entry lies this far after the 32-bit one.
inline constexpr u32 boot_entry64_offset = 0x200;
// The 64-bit EFI handover entry lies this far after the 32-bit one, which
// handover_offset names.
inline constexpr u32 efi_handover_64_offset = 0x200;
// Bytes before the header that a loader copying the first sector puts over
// the start of boot_params; the image holds 0xFF there, the sentinel included.
inline constexpr size_t setup_sentinel_fill_start = 0x198;
inline constexpr u8 setup_sentinel_fill = 0xFF;

}  // namespace orvex
