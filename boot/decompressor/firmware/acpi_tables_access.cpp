/*
 * Decides whether firmware tables may be read and whether they look like what they claim to be.
 * Range checks come before the reads in acpi_table_valid, while the two root pointer checks reject
 * only address 0 themselves and leave the range to their callers.
 */
#include "boot/decompressor/firmware/acpi_tables_access.h"

#include "boot/common/cpu_features.h"
#include "boot/common/phys_read.h"
#include "boot/lib/string.h"
#include "orvex/acpi_tables.h"
#include "orvex/e820_cover.h"

namespace orvex {

bool acpi_range_readable(const boot_params *bp, u64 phys, u64 size) {
  // The last byte is used instead of the end, so a range that finishes at the top of the address
  // space does not look wrapped.
  const u64 last = phys + (size == 0 ? 0 : size - 1);
  if (last < phys || last > cpu_physical_address_limit())
    return false;
  return e820_covers_firmware_table(bp, phys, size);
}

bool acpi_checksum_ok(u64 phys, u32 length) {
  u8 sum = 0;
  for (u32 i = 0; i < length; ++i)
    sum += phys_read<u8>(phys + i);
  return sum == 0;
}

bool acpi_rsdp_present(u64 phys) {
  if (phys == 0)
    return false;
  return acpi_rsdp_signature_matches(phys_read<acpi_table_rsdp>(phys));
}

bool acpi_rsdp_valid(u64 phys) {
  return phys != 0 && acpi_rsdp_record_valid(phys_read<acpi_table_rsdp>(phys));
}

bool acpi_table_valid(const boot_params *bp, u64 phys, const char *signature, u32 min_length) {
  // The header must be readable before its length can be trusted to bound the second range check.
  if (phys == 0 || !acpi_range_readable(bp, phys, sizeof(acpi_table_header)))
    return false;
  const auto header = phys_read<acpi_table_header>(phys);
  if (memcmp(header.signature, signature, sizeof(header.signature)) != 0)
    return false;
  return header.length >= min_length && header.length <= acpi_table_max_length &&
         acpi_range_readable(bp, phys, header.length);
}

}  // namespace orvex
