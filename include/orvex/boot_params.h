/*
 * Fixes the byte layout of the page with static_assert and wraps the fields that are awkward to
 * use raw. Addresses and sizes wider than 32 bits are stored as two halves, often far apart, which
 * paired getters and setters join and split. The table counts have helpers that clamp them to the
 * space available. Data that has no place in the page hangs off hdr.setup_data as a linked list,
 * whose nodes start with a common 16-byte header. Moving or resizing a field breaks the agreement
 * with loaders, and the assertions turn that into a compile error.
 */
#pragma once
// boot_params: the 4 KiB page through which every road of the boot image hands
// the machine's description to the kernel proper, and the records inside it or
// linked from it. A boot-protocol format shared with outside loaders: every
// offset is fixed and little-endian, every gap is an explicit reserved field.
#include <stddef.h>

#include "orvex/setup_header.h"
#include "orvex/types.h"

namespace orvex {

// ---------------------------------------------------------------- screen_info

struct __attribute__((packed)) screen_info {
  u8 orig_x;
  u8 orig_y;
  u16 ext_mem_k;
  u16 orig_video_page;
  u8 orig_video_mode;
  u8 orig_video_cols;
  u8 flags;
  u8 unused2;
  u16 orig_video_ega_bx;
  u16 unused3;
  u8 orig_video_lines;
  // Holds one of the video_type codes, not a yes or no. The code tells a reader whether the frame
  // buffer fields below apply.
  u8 orig_video_isVGA;
  u16 orig_video_points;
  u16 lfb_width;
  u16 lfb_height;
  u16 lfb_depth;
  // Only the low 32 bits of the address; read and write it through screen_info_lfb_base and
  // screen_info_set_lfb_base so that ext_lfb_base is taken into account.
  u32 lfb_base;
  u32 lfb_size;
  u16 cl_magic;
  u16 cl_offset;
  // Bytes from one row to the next. It can exceed width times bytes per pixel when rows are
  // padded, so row addresses must be computed from it.
  u16 lfb_linelength;
  // Each colour has a width in bits and the position of its lowest bit: size 8 at position 16
  // occupies bits 16 to 23 of a pixel.
  u8 red_size;
  u8 red_pos;
  u8 green_size;
  u8 green_pos;
  u8 blue_size;
  u8 blue_pos;
  u8 rsvd_size;
  u8 rsvd_pos;
  u16 vesapm_seg;
  u16 vesapm_off;
  u16 pages;
  u16 vesa_attributes;
  // Sits at 0x36, which is not a multiple of 4. Without the packed attribute the compiler would
  // move it to 0x38 and shift what follows.
  u32 capabilities;
  u32 ext_lfb_base;
  // Fills 0x3E and 0x3F, bringing the record to 64 bytes.
  u8 _reserved[2];
};

inline constexpr u8 video_mode_monochrome = 7;        // orig_video_mode: text at 0xB0000
inline constexpr u8 screen_flag_no_cursor = 1u << 0;  // flags: the text cursor is hidden
// orig_video_isVGA
inline constexpr u8 video_type_vga = 0x01;
inline constexpr u8 video_type_vlfb = 0x23;  // VESA linear frame buffer
inline constexpr u8 video_type_efi = 0x70;   // frame buffer described by UEFI
// capabilities
inline constexpr u32 video_capability_skip_quirks = 1u << 0;  // set on every UEFI frame buffer
inline constexpr u32 video_capability_64bit_base = 1u << 1;   // ext_lfb_base is meaningful

// The size alone would not notice two fields of equal width trading places, so the offsets are
// asserted one by one.
static_assert(sizeof(screen_info) == 64);
static_assert(offsetof(screen_info, orig_x) == 0x00);
static_assert(offsetof(screen_info, orig_y) == 0x01);
static_assert(offsetof(screen_info, ext_mem_k) == 0x02);
static_assert(offsetof(screen_info, orig_video_page) == 0x04);
static_assert(offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(screen_info, orig_video_cols) == 0x07);
static_assert(offsetof(screen_info, flags) == 0x08);
static_assert(offsetof(screen_info, unused2) == 0x09);
static_assert(offsetof(screen_info, orig_video_ega_bx) == 0x0A);
static_assert(offsetof(screen_info, unused3) == 0x0C);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0E);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0F);
static_assert(offsetof(screen_info, orig_video_points) == 0x10);
static_assert(offsetof(screen_info, lfb_width) == 0x12);
static_assert(offsetof(screen_info, lfb_height) == 0x14);
static_assert(offsetof(screen_info, lfb_depth) == 0x16);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, lfb_size) == 0x1C);
static_assert(offsetof(screen_info, cl_magic) == 0x20);
static_assert(offsetof(screen_info, cl_offset) == 0x22);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, red_size) == 0x26);
static_assert(offsetof(screen_info, red_pos) == 0x27);
static_assert(offsetof(screen_info, green_size) == 0x28);
static_assert(offsetof(screen_info, green_pos) == 0x29);
static_assert(offsetof(screen_info, blue_size) == 0x2A);
static_assert(offsetof(screen_info, blue_pos) == 0x2B);
static_assert(offsetof(screen_info, rsvd_size) == 0x2C);
static_assert(offsetof(screen_info, rsvd_pos) == 0x2D);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2E);
static_assert(offsetof(screen_info, vesapm_off) == 0x30);
static_assert(offsetof(screen_info, pages) == 0x32);
static_assert(offsetof(screen_info, vesa_attributes) == 0x34);
static_assert(offsetof(screen_info, capabilities) == 0x36);
static_assert(offsetof(screen_info, ext_lfb_base) == 0x3A);
static_assert(offsetof(screen_info, _reserved) == 0x3E);

// ------------------------------------------------- small BIOS and loader records

struct apm_bios_info {
  // The natural alignment of these fields already gives the fixed layout: two u16, one u32 at
  // offset 4 and six more u16 make 20 bytes, with no gap to pack away.
  u16 version;
  u16 cseg;
  u32 offset;
  u16 cseg_16;
  u16 dseg;
  u16 flags;
  u16 cseg_len;
  u16 cseg_16_len;
  u16 dseg_len;
};
static_assert(sizeof(apm_bios_info) == 20);
static_assert(offsetof(apm_bios_info, version) == 0x00);
static_assert(offsetof(apm_bios_info, cseg) == 0x02);
static_assert(offsetof(apm_bios_info, offset) == 0x04);
static_assert(offsetof(apm_bios_info, cseg_16) == 0x08);
static_assert(offsetof(apm_bios_info, dseg) == 0x0A);
static_assert(offsetof(apm_bios_info, flags) == 0x0C);
static_assert(offsetof(apm_bios_info, cseg_len) == 0x0E);
static_assert(offsetof(apm_bios_info, cseg_16_len) == 0x10);
static_assert(offsetof(apm_bios_info, dseg_len) == 0x12);

// The four results of BIOS int 0x15 AX=0xE980.
struct ist_info {
  u32 signature;
  u32 command;
  u32 event;
  u32 perf_level;
};
static_assert(sizeof(ist_info) == 16);
static_assert(offsetof(ist_info, signature) == 0x0);
static_assert(offsetof(ist_info, command) == 0x4);
static_assert(offsetof(ist_info, event) == 0x8);
static_assert(offsetof(ist_info, perf_level) == 0xC);

struct sys_desc_table {
  u16 length;
  // There is room for 14 bytes only, so a reader must stop there even if length states more.
  u8 table[14];
};
static_assert(sizeof(sys_desc_table) == 16);
static_assert(offsetof(sys_desc_table, length) == 0);
static_assert(offsetof(sys_desc_table, table) == 2);

struct olpc_ofw_header {
  // Four 32-bit words fill 0x0B0 to 0x0BF of boot_params, directly before the ext_ and ramdisk
  // halves.
  u32 ofw_magic;
  u32 ofw_version;
  u32 cif_handler;
  u32 irq_desc_table;
};
static_assert(sizeof(olpc_ofw_header) == 16);
static_assert(offsetof(olpc_ofw_header, ofw_magic) == 0x0);
static_assert(offsetof(olpc_ofw_header, ofw_version) == 0x4);
static_assert(offsetof(olpc_ofw_header, cif_handler) == 0x8);
static_assert(offsetof(olpc_ofw_header, irq_desc_table) == 0xC);

// ------------------------------------------------------------------- efi_info

struct efi_info {
  u32 efi_loader_signature;
  // The low half of the system table's address; the high half was placed at the end of the record,
  // so use efi_info_systab to read both.
  u32 efi_systab;
  // The distance between memory descriptors. A walk must step by this value and not by the size of
  // its own descriptor struct, since firmware may use larger ones: a 4800-byte map with a step of
  // 48 holds 100 descriptors.
  u32 efi_memdesc_size;
  u32 efi_memdesc_version;
  u32 efi_memmap;
  u32 efi_memmap_size;
  u32 efi_systab_hi;
  u32 efi_memmap_hi;
};

// efi_loader_signature: the four bytes "EL64" or "EL32" read little-endian.
inline constexpr u32 efi_loader_signature_64 = 0x3436'4C45;
// The low byte 0x45 is the 'E' that comes first in memory; 0x4C, 0x33 and 0x32 follow as "L32".
inline constexpr u32 efi_loader_signature_32 = 0x3233'4C45;

static_assert(sizeof(efi_info) == 32);
static_assert(offsetof(efi_info, efi_loader_signature) == 0x00);
static_assert(offsetof(efi_info, efi_systab) == 0x04);
static_assert(offsetof(efi_info, efi_memdesc_size) == 0x08);
static_assert(offsetof(efi_info, efi_memdesc_version) == 0x0C);
static_assert(offsetof(efi_info, efi_memmap) == 0x10);
static_assert(offsetof(efi_info, efi_memmap_size) == 0x14);
static_assert(offsetof(efi_info, efi_systab_hi) == 0x18);
static_assert(offsetof(efi_info, efi_memmap_hi) == 0x1C);

// ------------------------------------------------------------------------ e820

// Unscoped with a fixed width: entries hold whatever the BIOS reported, and
// readers compare the raw u32 against these names.
enum e820_type : u32 {
  E820_TYPE_RAM = 1,
  E820_TYPE_RESERVED = 2,
  // Holds ACPI tables and can become ordinary RAM once they have been read, whereas NVS below must
  // be preserved.
  E820_TYPE_ACPI = 3,
  E820_TYPE_NVS = 4,
  E820_TYPE_UNUSABLE = 5,
  // The values have gaps. Because the enum's underlying type is fixed as u32, a number without a
  // name here can still be held and compared.
  E820_TYPE_PMEM = 7,
  E820_TYPE_PRAM = 12,
  E820_TYPE_SOFT_RESERVED = 0xEFFF'FFFF,
};

// Packed to 20 bytes. With natural alignment an entry would take 24, and the 128-entry table would
// need 3072 bytes instead of the 2560 reserved for it.
struct __attribute__((packed)) boot_e820_entry {
  u64 addr;
  // In bytes, so a range ends just before addr + size: 0x100000 with size 0x3FF00000 ends at
  // 0x3FFFFFFF.
  u64 size;
  u32 type;  // e820_type
};
static_assert(sizeof(boot_e820_entry) == 20);
static_assert(offsetof(boot_e820_entry, addr) == 0);
static_assert(offsetof(boot_e820_entry, size) == 8);
static_assert(offsetof(boot_e820_entry, type) == 16);

// ------------------------------------------------------------------------- EDD

// The EDD 3.0 interface path: the bus a drive hangs off, by host_bus_type.
union edd_interface_path {
  // Each view covers the same 8 bytes, so host_bus_type has to be looked at before a member is
  // read.
  struct __attribute__((packed)) {
    u16 base_address;
    u16 reserved1;
    u32 reserved2;
  } isa;
  struct __attribute__((packed)) {
    u8 bus;
    u8 slot;
    u8 function;
    u8 channel;
    u32 reserved;
  } pci;
  struct __attribute__((packed)) {
    u64 reserved;
  } ibnd;
  struct __attribute__((packed)) {
    u64 reserved;
  } xprs;
  struct __attribute__((packed)) {
    u64 reserved;
  } htpt;
  struct __attribute__((packed)) {
    u64 reserved;
  } unknown;
} __attribute__((packed));
static_assert(sizeof(edd_interface_path) == 8);

// The EDD 3.0 device path: the drive on that bus, by interface_type.
union edd_device_path {
  // Each view is padded to 16 bytes, which keeps the fields behind the union in place whatever the
  // interface is.
  struct __attribute__((packed)) {
    u8 device;
    u8 reserved1;
    u16 reserved2;
    u32 reserved3;
    u64 reserved4;
  } ata;
  struct __attribute__((packed)) {
    u8 device;
    u8 lun;
    u8 reserved1;
    u8 reserved2;
    u32 reserved3;
    u64 reserved4;
  } atapi;
  struct __attribute__((packed)) {
    u16 id;
    // Follows a 2-byte id directly, so it lies at offset 2 and is unaligned; the assertion below
    // guards this.
    u64 lun;
    u16 reserved1;
    u32 reserved2;
  } scsi;
  struct __attribute__((packed)) {
    u64 serial_number;
    u64 reserved;
  } usb;
  struct __attribute__((packed)) {
    u64 eui;
    u64 reserved;
  } i1394;
  struct __attribute__((packed)) {
    u64 wwid;
    u64 lun;
  } fibre;
  struct __attribute__((packed)) {
    u64 identity_tag;
    u64 reserved;
  } i2o;
  struct __attribute__((packed)) {
    u32 array_number;
    u32 reserved1;
    u64 reserved2;
  } raid;
  struct __attribute__((packed)) {
    u8 device;
    u8 reserved1;
    u16 reserved2;
    u32 reserved3;
    u64 reserved4;
  } sata;
  struct __attribute__((packed)) {
    u64 reserved1;
    u64 reserved2;
  } unknown;
} __attribute__((packed));
static_assert(sizeof(edd_device_path) == 16);
static_assert(offsetof(edd_device_path, scsi.lun) == 2);

// The drive-parameter table of BIOS int 0x13 AH=0x48 (EDD 3.0).
struct __attribute__((packed)) edd_device_params {
  // The caller of the BIOS function puts the buffer size here and the BIOS returns the size it
  // filled, so fields beyond that size hold no result.
  u16 length;
  u16 info_flags;
  u32 num_default_cylinders;
  u32 num_default_heads;
  u32 sectors_per_track;
  // Counted in units of bytes_per_sector: 2097152 sectors of 512 bytes are 1 GiB.
  u64 number_of_sectors;
  u16 bytes_per_sector;
  // Lies at 0x1A, directly behind a u16, and needs the packed attribute to stay there.
  u32 dpte_ptr;
  u16 key;
  u8 device_path_info_length;
  u8 reserved2;
  u16 reserved3;
  // Bus and interface names are fixed-width characters without a terminating NUL, so they must be
  // compared by length and not as C strings.
  u8 host_bus_type[4];
  u8 interface_type[8];
  edd_interface_path interface_path;
  edd_device_path device_path;
  u8 reserved4;
  u8 checksum;
};
static_assert(sizeof(edd_device_params) == 74);
static_assert(offsetof(edd_device_params, length) == 0x00);
static_assert(offsetof(edd_device_params, info_flags) == 0x02);
static_assert(offsetof(edd_device_params, num_default_cylinders) == 0x04);
static_assert(offsetof(edd_device_params, num_default_heads) == 0x08);
static_assert(offsetof(edd_device_params, sectors_per_track) == 0x0C);
static_assert(offsetof(edd_device_params, number_of_sectors) == 0x10);
static_assert(offsetof(edd_device_params, bytes_per_sector) == 0x18);
static_assert(offsetof(edd_device_params, dpte_ptr) == 0x1A);
static_assert(offsetof(edd_device_params, key) == 0x1E);
static_assert(offsetof(edd_device_params, device_path_info_length) == 0x20);
static_assert(offsetof(edd_device_params, reserved2) == 0x21);
static_assert(offsetof(edd_device_params, reserved3) == 0x22);
static_assert(offsetof(edd_device_params, host_bus_type) == 0x24);
static_assert(offsetof(edd_device_params, interface_type) == 0x28);
static_assert(offsetof(edd_device_params, interface_path) == 0x30);
static_assert(offsetof(edd_device_params, device_path) == 0x38);
static_assert(offsetof(edd_device_params, reserved4) == 0x48);
static_assert(offsetof(edd_device_params, checksum) == 0x49);

struct __attribute__((packed)) edd_info {
  u8 device;
  u8 version;
  u16 interface_support;
  // The highest cylinder and head numbers, counted from 0: a maximum head of 254 means 255 heads.
  u16 legacy_max_cylinder;
  u8 legacy_max_head;
  u8 legacy_sectors_per_track;
  // Starts at offset 8, so one entry is 8 + 74 = 82 bytes.
  edd_device_params params;
};
static_assert(sizeof(edd_info) == 82);
static_assert(offsetof(edd_info, device) == 0);
static_assert(offsetof(edd_info, version) == 1);
static_assert(offsetof(edd_info, interface_support) == 2);
static_assert(offsetof(edd_info, legacy_max_cylinder) == 4);
static_assert(offsetof(edd_info, legacy_max_head) == 6);
static_assert(offsetof(edd_info, legacy_sectors_per_track) == 7);
static_assert(offsetof(edd_info, params) == 8);

// ----------------------------------------------------------------- boot_params

inline constexpr u32 boot_e820_max_entries = 128;
// Six entries of 82 bytes take 492 bytes, from 0xD00 up to 0xEEC.
inline constexpr u32 boot_edd_max_entries = 6;
// Larger than the limit above, so signatures can be given for drives that have no full EDD entry.
inline constexpr u32 boot_edd_mbr_sig_max_entries = 16;

inline constexpr size_t boot_params_size = 4096;

// The struct is not packed as a whole; it relies on its members falling on the fixed offsets by
// themselves, with the _pad fields naming the gaps.
struct boot_params {
  // The struct keyword is needed because the member has the same name as its type and hides it
  // from here on.
  struct screen_info screen_info;
  struct apm_bios_info apm_bios_info;
  // The APM record ends at 0x54; these 4 bytes bring the next u64 to 0x58.
  u8 _pad2[4];
  u64 tboot_addr;
  struct ist_info ist_info;
  u64 acpi_rsdp_addr;
  u8 _pad3[8];
  u8 hd0_info[16];
  u8 hd1_info[16];
  struct sys_desc_table sys_desc_table;
  struct olpc_ofw_header olpc_ofw_header;
  // The high halves of values whose low halves are in hdr, where only 32 bits are available. A
  // writer that sets just the low half leaves whatever was here before as part of the address.
  u32 ext_ramdisk_image;
  u32 ext_ramdisk_size;
  u32 ext_cmd_line_ptr;
  u8 _pad4[112];
  // A 32-bit field with no matching high half, so what it points to must lie below 4 GiB.
  u32 cc_blob_address;
  u8 edid_info[128];
  struct efi_info efi_info;
  u32 alt_mem_k;
  u32 scratch;
  // Counts only what is in e820_table; entries beyond its 128 travel in a SETUP_E820_EXT node.
  u8 e820_entries;
  u8 eddbuf_entries;
  u8 edd_mbr_sig_buf_entries;
  u8 kbd_status;
  // The UEFI stub queries the firmware only if this still holds the unset value, so a mode written
  // earlier wins.
  u8 secure_boot;
  u8 _pad5[2];
  // A loader that clears the page and copies just the setup header leaves this 0, which shows that
  // the fields outside the header can be relied on as written.
  u8 sentinel;  // non-zero: a loader copied the image's first sector over the record
  u8 _pad6[1];
  // Placed at the odd offset 0x1F1, the same offset the header has in the image, so setup_header
  // itself must not require alignment.
  setup_header hdr;
  // Derived from the header's size so that the tables behind it do not move when the header grows:
  // 0x290 - 0x1F1 is 159, and a header of 123 bytes leaves 36.
  u8 _pad7[0x290 - 0x1F1 - sizeof(setup_header)];
  // Sixteen u32 take 64 bytes and end at 0x2D0, where the e820 table begins.
  u32 edd_mbr_sig_buffer[boot_edd_mbr_sig_max_entries];
  boot_e820_entry e820_table[boot_e820_max_entries];
  u8 _pad8[48];
  edd_info eddbuf[boot_edd_max_entries];
  // Runs from 0xEEC to the end of the page: 0xEEC + 276 = 0x1000.
  u8 _pad9[276];
};

static_assert(sizeof(boot_params) == boot_params_size);
static_assert(offsetof(boot_params, screen_info) == 0x000);
static_assert(offsetof(boot_params, apm_bios_info) == 0x040);
static_assert(offsetof(boot_params, _pad2) == 0x054);
static_assert(offsetof(boot_params, tboot_addr) == 0x058);
static_assert(offsetof(boot_params, ist_info) == 0x060);
static_assert(offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(boot_params, _pad3) == 0x078);
static_assert(offsetof(boot_params, hd0_info) == 0x080);
static_assert(offsetof(boot_params, hd1_info) == 0x090);
static_assert(offsetof(boot_params, sys_desc_table) == 0x0A0);
static_assert(offsetof(boot_params, olpc_ofw_header) == 0x0B0);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0C0);
static_assert(offsetof(boot_params, ext_ramdisk_size) == 0x0C4);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0C8);
static_assert(offsetof(boot_params, _pad4) == 0x0CC);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13C);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_info) == 0x1C0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1E0);
static_assert(offsetof(boot_params, scratch) == 0x1E4);
static_assert(offsetof(boot_params, e820_entries) == 0x1E8);
static_assert(offsetof(boot_params, eddbuf_entries) == 0x1E9);
static_assert(offsetof(boot_params, edd_mbr_sig_buf_entries) == 0x1EA);
static_assert(offsetof(boot_params, kbd_status) == 0x1EB);
static_assert(offsetof(boot_params, secure_boot) == 0x1EC);
static_assert(offsetof(boot_params, _pad5) == 0x1ED);
static_assert(offsetof(boot_params, sentinel) == 0x1EF);
static_assert(offsetof(boot_params, _pad6) == 0x1F0);
static_assert(offsetof(boot_params, hdr) == setup_header_offset);
static_assert(offsetof(boot_params, _pad7) == 0x26C);
static_assert(sizeof(boot_params::_pad7) == 36);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(sizeof(boot_params::edd_mbr_sig_buffer) == 64);
static_assert(offsetof(boot_params, e820_table) == 0x2D0);
static_assert(sizeof(boot_params::e820_table) == 2560);
static_assert(offsetof(boot_params, _pad8) == 0xCD0);
static_assert(offsetof(boot_params, eddbuf) == 0xD00);
static_assert(sizeof(boot_params::eddbuf) == 492);
static_assert(offsetof(boot_params, _pad9) == 0xEEC);

// The record in use, for every routine that reaches it without an argument.
extern boot_params *boot_params_ptr;

// ------------------------------------------------------- counts of the tables

// A count is a byte a loader fills: it can say 255 for a table of 6. Every
// reader bounds its walk through these, never through the raw field.
constexpr u32 boot_params_clamp_count(u8 count, u32 capacity) {
  // The byte is widened to u32 for the comparison. A count of 200 for 128 entries gives 128, and a
  // count equal to the capacity passes unchanged.
  return count < capacity ? count : capacity;
}
constexpr u32 boot_params_e820_count(const boot_params *bp) {
  return boot_params_clamp_count(bp->e820_entries, boot_e820_max_entries);
}
constexpr u32 boot_params_eddbuf_count(const boot_params *bp) {
  return boot_params_clamp_count(bp->eddbuf_entries, boot_edd_max_entries);
}
constexpr u32 boot_params_edd_mbr_sig_count(const boot_params *bp) {
  return boot_params_clamp_count(bp->edd_mbr_sig_buf_entries, boot_edd_mbr_sig_max_entries);
}

// ------------------------------------------------ 64-bit values split in two

constexpr u64 u64_from_halves(u32 low, u32 high) { return static_cast<u64>(high) << 32 | low; }
// Keeps the lower 32 bits: 0x1'2345'6789 gives 0x2345'6789 here and 1 from high_half.
constexpr u32 low_half(u64 value) { return static_cast<u32>(value); }
constexpr u32 high_half(u64 value) { return static_cast<u32>(value >> 32); }

constexpr u64 boot_params_cmd_line_ptr(const boot_params *bp) {
  return u64_from_halves(bp->hdr.cmd_line_ptr, bp->ext_cmd_line_ptr);
}
// Writes both halves even when the address is below 4 GiB, so an old high half cannot survive and
// be joined to the new low one.
constexpr void boot_params_set_cmd_line_ptr(boot_params *bp, u64 address) {
  bp->hdr.cmd_line_ptr = low_half(address);
  bp->ext_cmd_line_ptr = high_half(address);
}

constexpr u64 boot_params_ramdisk_image(const boot_params *bp) {
  return u64_from_halves(bp->hdr.ramdisk_image, bp->ext_ramdisk_image);
}
// Image and size are set by separate calls, so a caller that replaces the ramdisk has to make
// both, as the UEFI stub does.
constexpr void boot_params_set_ramdisk_image(boot_params *bp, u64 address) {
  bp->hdr.ramdisk_image = low_half(address);
  bp->ext_ramdisk_image = high_half(address);
}

constexpr u64 boot_params_ramdisk_size(const boot_params *bp) {
  return u64_from_halves(bp->hdr.ramdisk_size, bp->ext_ramdisk_size);
}
// A size can need the high half too: 5 GiB is 0x1'4000'0000, stored as 0x4000'0000 and 1.
constexpr void boot_params_set_ramdisk_size(boot_params *bp, u64 size) {
  bp->hdr.ramdisk_size = low_half(size);
  bp->ext_ramdisk_size = high_half(size);
}

constexpr u64 efi_info_systab(const efi_info *ei) {
  return u64_from_halves(ei->efi_systab, ei->efi_systab_hi);
}
constexpr void efi_info_set_systab(efi_info *ei, u64 address) {
  ei->efi_systab = low_half(address);
  ei->efi_systab_hi = high_half(address);
}

constexpr u64 efi_info_memmap(const efi_info *ei) {
  return u64_from_halves(ei->efi_memmap, ei->efi_memmap_hi);
}
// Sets the address only; the map's size, descriptor size and version are plain fields that the
// caller must keep in step with it.
constexpr void efi_info_set_memmap(efi_info *ei, u64 address) {
  ei->efi_memmap = low_half(address);
  ei->efi_memmap_hi = high_half(address);
}

// The high half counts only with video_capability_64bit_base: older writers
// never cleared ext_lfb_base.
constexpr u64 screen_info_lfb_base(const screen_info *si) {
  // With the flag clear, a base of 0xE000'0000 is returned as it is even if ext_lfb_base holds
  // leftovers.
  u32 high = (si->capabilities & video_capability_64bit_base) ? si->ext_lfb_base : 0;
  return u64_from_halves(si->lfb_base, high);
}
constexpr void screen_info_set_lfb_base(screen_info *si, u64 address) {
  si->lfb_base = low_half(address);
  si->ext_lfb_base = high_half(address);
  // The flag follows the address in both directions, so moving from a high base to a low one
  // clears it again. The other capability bits are preserved.
  if (high_half(address) != 0)
    si->capabilities |= video_capability_64bit_base;
  else
    si->capabilities &= ~video_capability_64bit_base;
}

// ------------------------------------------------------------------ setup_data

// Node types.
inline constexpr u32 SETUP_E820_EXT = 1;          // further boot_e820_entry records
inline constexpr u32 SETUP_PCI = 3;               // a PCI option ROM with its device's identity
inline constexpr u32 SETUP_EFI = 4;               // efi_setup_data
inline constexpr u32 SETUP_APPLE_PROPERTIES = 5;  // Apple device-properties blob
inline constexpr u32 SETUP_CC_BLOB = 7;           // cc_setup_data
// As the top bit, it can be combined with a type: 0x8000'0001 inside an indirect record carries
// the flag and SETUP_E820_EXT.
inline constexpr u32 SETUP_INDIRECT = 0x8000'0000;  // setup_indirect; also a flag on inner types

// A node of the list rooted at hdr.setup_data; addresses are physical.
struct setup_data {
  // The physical address of the next node; 0 ends the list, so an appended node has to have it
  // cleared.
  u64 next;
  u32 type;
  // The header is not counted, so a node occupies 16 + len bytes.
  u32 len;  // bytes of data after this header
  // A flexible array adds nothing to sizeof, which is why the struct measures 16 bytes.
  u8 data[];
};
static_assert(sizeof(setup_data) == 16);
static_assert(offsetof(setup_data, next) == 0);
static_assert(offsetof(setup_data, type) == 8);
static_assert(offsetof(setup_data, len) == 12);
static_assert(offsetof(setup_data, data) == 16);

// Data of a SETUP_EFI node.
struct efi_setup_data {
  // Unlike the two node structs below, this describes only the data, so the setup_data header
  // comes in front of it: 16 + 96 = 112 bytes for the node.
  u64 fw_vendor;
  u64 __unused;
  u64 tables;
  u64 smbios;
  u64 reserved[8];
};
static_assert(sizeof(efi_setup_data) == 96);
static_assert(offsetof(efi_setup_data, fw_vendor) == 0x00);
static_assert(offsetof(efi_setup_data, __unused) == 0x08);
static_assert(offsetof(efi_setup_data, tables) == 0x10);
static_assert(offsetof(efi_setup_data, smbios) == 0x18);
static_assert(offsetof(efi_setup_data, reserved) == 0x20);

// A whole SETUP_PCI node, header included: one device's option ROM.
struct pci_setup_rom {
  // The first three fields repeat setup_data, so list code can walk this node without knowing its
  // type.
  u64 next;
  u32 type;
  // The 0x30 is the part of this struct behind the common header, 0x40 - 0x10. A ROM of 0x10000
  // bytes gives 0x10030.
  u32 len;  // the ROM's size + 0x30
  u16 vendor;
  u16 devid;
  u32 _pad;
  u64 pcilen;
  u64 segment;
  u64 bus;
  u64 device;
  u64 function;
  u8 romdata[];
};
static_assert(sizeof(pci_setup_rom) == 0x40);
static_assert(offsetof(pci_setup_rom, next) == offsetof(setup_data, next));
static_assert(offsetof(pci_setup_rom, len) == offsetof(setup_data, len));
static_assert(offsetof(pci_setup_rom, vendor) == 0x10);
static_assert(offsetof(pci_setup_rom, devid) == 0x12);
static_assert(offsetof(pci_setup_rom, pcilen) == 0x18);
static_assert(offsetof(pci_setup_rom, segment) == 0x20);
static_assert(offsetof(pci_setup_rom, bus) == 0x28);
static_assert(offsetof(pci_setup_rom, device) == 0x30);
static_assert(offsetof(pci_setup_rom, function) == 0x38);
static_assert(offsetof(pci_setup_rom, romdata) == 0x40);

// A whole SETUP_CC_BLOB node, header included.
struct cc_setup_data {
  u64 next;
  u32 type;
  u32 len;
  // Lies at offset 16, where setup_data's data begins, so it is also the first four data bytes of
  // the node.
  u32 cc_blob_address;
  u32 _pad;
};
static_assert(sizeof(cc_setup_data) == 24);
static_assert(offsetof(cc_setup_data, next) == offsetof(setup_data, next));
static_assert(offsetof(cc_setup_data, type) == offsetof(setup_data, type));
static_assert(offsetof(cc_setup_data, len) == offsetof(setup_data, len));
static_assert(offsetof(cc_setup_data, cc_blob_address) == sizeof(setup_data));

// Data of a SETUP_INDIRECT node: the real data lies elsewhere.
struct setup_indirect {
  u32 type;  // type of the data it points to
  u32 reserved;
  // This length is 64 bits wide, while the one in the node header is 32, so the data pointed to
  // may exceed 4 GiB.
  u64 len;
  // Where the data itself starts; the node's own len covers this descriptor and not the data.
  u64 addr;
};
static_assert(sizeof(setup_indirect) == 24);
static_assert(offsetof(setup_indirect, type) == 0);
static_assert(offsetof(setup_indirect, reserved) == 4);
static_assert(offsetof(setup_indirect, len) == 8);
static_assert(offsetof(setup_indirect, addr) == 16);

}  // namespace orvex
