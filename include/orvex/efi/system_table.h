/*
 * Describes the root record from which the other firmware tables are reached: consoles, runtime
 * services, boot services and the configuration table array. To find a configuration table, code
 * walks nr_tables entries from tables and compares each GUID. Both the system table's layout and
 * the size of an array entry depend on the firmware's width, so the same form must be used for the
 * whole walk.
 */
#pragma once
// The system table and its configuration table, in the layouts of 64-bit and
// of 32-bit firmware.
#include <stddef.h>

#include "orvex/efi/efi_types.h"

namespace orvex {

// The same 24 bytes in both widths, which is why the first field after it is at offset 24 in
// either system table.
struct efi_table_hdr_t {
  u64 signature;
  u32 revision;
  // Counts the bytes of the whole table, not just of this header; crc32 covers that many bytes,
  // computed with the crc32 field itself as zero.
  u32 headersize;
  u32 crc32;
  u32 reserved;
};
static_assert(sizeof(efi_table_hdr_t) == 24);

// "IBI SYST" read as a little-endian u64.
inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453'5953'2049'4249;

struct efi_config_table_64_t {
  efi_guid_t guid;
  u64 table;
} __attribute__((packed));
static_assert(sizeof(efi_config_table_64_t) == 24);
static_assert(offsetof(efi_config_table_64_t, table) == 16);

// Entries are 20 bytes apart instead of 24, so entry 3 starts at byte 60 rather than 72; a walk
// with the wrong form would misread every entry after the first.
struct efi_config_table_32_t {
  efi_guid_t guid;
  u32 table;
} __attribute__((packed));
static_assert(sizeof(efi_config_table_32_t) == 20);
static_assert(offsetof(efi_config_table_32_t, table) == 16);

struct efi_system_table_64_t {
  efi_table_hdr_t hdr;
  u64 fw_vendor;
  u32 fw_revision;
  // Aligns the 8-byte handle that follows; the 32-bit table needs no such gap.
  u32 pad;
  u64 con_in_handle;
  u64 con_in;
  u64 con_out_handle;
  u64 con_out;
  u64 stderr_handle;
  u64 stderr;
  u64 runtime;
  u64 boottime;
  // The firmware's count is a UINTN: this takes its low half, and pad2 covers the high half.
  u32 nr_tables;
  u32 pad2;
  u64 tables;
};
static_assert(sizeof(efi_system_table_64_t) == 120);
static_assert(offsetof(efi_system_table_64_t, fw_vendor) == 24);
static_assert(offsetof(efi_system_table_64_t, fw_revision) == 32);
static_assert(offsetof(efi_system_table_64_t, con_in_handle) == 40);
static_assert(offsetof(efi_system_table_64_t, con_in) == 48);
static_assert(offsetof(efi_system_table_64_t, con_out_handle) == 56);
static_assert(offsetof(efi_system_table_64_t, con_out) == 64);
static_assert(offsetof(efi_system_table_64_t, stderr_handle) == 72);
static_assert(offsetof(efi_system_table_64_t, stderr) == 80);
static_assert(offsetof(efi_system_table_64_t, runtime) == 88);
static_assert(offsetof(efi_system_table_64_t, boottime) == 96);
static_assert(offsetof(efi_system_table_64_t, nr_tables) == 104);
static_assert(offsetof(efi_system_table_64_t, tables) == 112);

// Twelve 4-byte fields follow the header with no padding: 24 + 12 * 4 = 72 bytes.
struct efi_system_table_32_t {
  efi_table_hdr_t hdr;
  u32 fw_vendor;
  u32 fw_revision;
  u32 con_in_handle;
  u32 con_in;
  u32 con_out_handle;
  u32 con_out;
  u32 stderr_handle;
  u32 stderr;
  u32 runtime;
  u32 boottime;
  u32 nr_tables;
  u32 tables;
};
static_assert(sizeof(efi_system_table_32_t) == 72);
static_assert(offsetof(efi_system_table_32_t, fw_vendor) == 24);
static_assert(offsetof(efi_system_table_32_t, fw_revision) == 28);
static_assert(offsetof(efi_system_table_32_t, con_in) == 36);
static_assert(offsetof(efi_system_table_32_t, con_out) == 44);
static_assert(offsetof(efi_system_table_32_t, runtime) == 56);
static_assert(offsetof(efi_system_table_32_t, boottime) == 60);
static_assert(offsetof(efi_system_table_32_t, nr_tables) == 64);
static_assert(offsetof(efi_system_table_32_t, tables) == 68);

}  // namespace orvex
