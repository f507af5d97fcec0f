#pragma once
// The ACPI records the boot image reads: the root pointer, the common table
// header and the memory-affinity part of the SRAT, as ACPI lays them out.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

struct __attribute__((packed)) acpi_table_rsdp {
  char signature[8];  // "RSD PTR "
  u8 checksum;        // over the first 20 bytes
  char oem_id[6];
  u8 revision;
  u32 rsdt_physical_address;
  u32 length;
  u64 xsdt_physical_address;
  u8 extended_checksum;  // over all 36 bytes (revision 2 and later)
  u8 reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(offsetof(acpi_table_rsdp, checksum) == 8);
static_assert(offsetof(acpi_table_rsdp, revision) == 15);
static_assert(offsetof(acpi_table_rsdp, rsdt_physical_address) == 16);
static_assert(offsetof(acpi_table_rsdp, length) == 20);
static_assert(offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);
static_assert(offsetof(acpi_table_rsdp, extended_checksum) == 32);

inline constexpr char acpi_rsdp_signature[] = "RSD PTR ";
inline constexpr u32 acpi_rsdp_v1_checksum_length = 20;
inline constexpr u32 acpi_rsdp_v2_checksum_length = 36;
inline constexpr u8 acpi_rsdp_revision_xsdt = 2;

// The 8-bit sum of length bytes.
constexpr u8 acpi_byte_sum(const u8 *bytes, u32 length) {
  u8 sum = 0;
  for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + bytes[i]);
  return sum;
}

inline bool acpi_rsdp_signature_matches(const acpi_table_rsdp &rsdp) {
  for (u32 i = 0; i < sizeof(rsdp.signature); ++i)
    if (rsdp.signature[i] != acpi_rsdp_signature[i])
      return false;
  return true;
}

// The root-pointer check of every program: "RSD PTR ", the 20-byte sum and,
// from revision 2 on, the 36-byte sum (whatever `length` says).
inline bool acpi_rsdp_record_valid(const acpi_table_rsdp &rsdp) {
  if (!acpi_rsdp_signature_matches(rsdp))
    return false;
  const u8 *bytes = reinterpret_cast<const u8 *>(&rsdp);
  if (acpi_byte_sum(bytes, acpi_rsdp_v1_checksum_length) != 0)
    return false;
  return rsdp.revision < acpi_rsdp_revision_xsdt || acpi_byte_sum(bytes, acpi_rsdp_v2_checksum_length) == 0;
}

struct __attribute__((packed)) acpi_table_header {
  char signature[4];
  u32 length;
  u8 revision;
  u8 checksum;
  char oem_id[6];
  char oem_table_id[8];
  u32 oem_revision;
  char asl_compiler_id[4];
  u32 asl_compiler_revision;
};
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);
static_assert(offsetof(acpi_table_header, checksum) == 9);

struct __attribute__((packed)) acpi_table_srat {
  acpi_table_header header;
  u32 table_revision;
  u64 reserved;
};
static_assert(sizeof(acpi_table_srat) == 48);

struct __attribute__((packed)) acpi_subtable_header {
  u8 type;
  u8 length;
};
static_assert(sizeof(acpi_subtable_header) == 2);

inline constexpr u8 acpi_srat_type_memory_affinity = 1;

struct __attribute__((packed)) acpi_srat_mem_affinity {
  acpi_subtable_header header;
  u32 proximity_domain;
  u16 reserved;
  u64 base_address;
  u64 length;
  u32 reserved1;
  u32 flags;
  u64 reserved2;
};
static_assert(sizeof(acpi_srat_mem_affinity) == 40);
static_assert(offsetof(acpi_srat_mem_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_mem_affinity, length) == 16);
static_assert(offsetof(acpi_srat_mem_affinity, flags) == 28);

inline constexpr u32 acpi_srat_mem_enabled = 1u << 0;
inline constexpr u32 acpi_srat_mem_hot_pluggable = 1u << 1;

}  // namespace orvex
