#include "boot/decompressor/firmware/acpi_tables_access.h"

#include "boot/common/phys_read.h"
#include "boot/lib/string.h"
#include "orvex/acpi_tables.h"

namespace orvex {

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

bool acpi_table_valid(u64 phys, const char *signature, u32 min_length) {
  if (phys == 0)
    return false;
  const auto header = phys_read<acpi_table_header>(phys);
  if (memcmp(header.signature, signature, sizeof(header.signature)) != 0)
    return false;
  return header.length >= min_length && header.length <= acpi_table_max_length;
}

}  // namespace orvex
