/*
 * Looks for the ACPI root pointer in a fixed order and stops at the first source that yields one.
 * An address already in boot_params wins, then the EFI configuration table when the EFI signature
 * is known, then a scan of the BIOS areas. An EFI table that lists no root pointer still lets the
 * BIOS scan run, whereas a missing system or configuration table halts the boot.
 */
#include "boot/decompressor/firmware/acpi_rsdp.h"

#include "boot/common/phys_addr.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/firmware/acpi_tables_access.h"
#include "boot/decompressor/firmware/efi_info_tables.h"
#include "orvex/boot_params.h"
#include "orvex/efi/config_tables.h"

namespace orvex {

namespace {

// ACPI 2.0 first: its root pointer also reaches the XSDT.
constexpr efi_guid_t acpi_table_guids[] = {ACPI_20_TABLE_GUID, ACPI_TABLE_GUID};

u64 find_in_efi_tables(const boot_params *bp) {
  if (efi_system_table_address(bp) == 0)
    boot_fatal("EFI support advertised, but unable to locate system table.");
  u64 table = 0;
  u32 count = 0;
  if (efi_config_table_location(bp, &table, &count) != 0 || table == 0)
    boot_fatal("EFI config table not found.");
  for (const efi_guid_t &guid : acpi_table_guids) {
    const efi_guid_halves halves = efi_guid_to_halves(guid);
    const u64 rsdp = efi_find_table_by_guid(bp, table, count, halves.low, halves.high);
    if (rsdp != 0)
      return rsdp;
  }
  return 0;
}

// A word of the BIOS data area. The compiler takes a constant low address
// for a null-pointer offset; hiding the pointer's origin keeps it a load.
u16 read_bios_data_u16(u64 phys) {
  const u16 *word = phys_ptr<const u16>(phys);
  asm("" : "+r"(word));
  return *word;
}

u64 find_in_bios_areas() {
  const u16 ebda_segment = read_bios_data_u16(bios_ebda_segment_ptr);
  if (ebda_segment > bios_ebda_min_segment) {
    // A real-mode segment times 16 gives the address: 0x9FC0 becomes 0x9FC00, and the scan then
    // covers up to 0xA0000. The shift also keeps the start on the 16-byte step that the scan
    // relies on.
    const u64 ebda = static_cast<u64>(ebda_segment) << 4;
    const u64 rsdp = acpi_scan_rsdp(ebda, ebda + bios_ebda_scan_length);
    if (rsdp != 0)
      return rsdp;
  }
  return acpi_scan_rsdp(bios_rom_scan_start, bios_rom_scan_end);
}

}  // namespace

u64 acpi_scan_rsdp(u64 start, u64 end) {
  for (u64 p = start; p < end; p += acpi_rsdp_scan_step) {
    if (acpi_rsdp_valid(p))
      return p;
  }
  return 0;
}

u64 acpi_find_rsdp(const boot_params *bp) {
  // Returned as recorded, with no signature check at this point.
  if (bp->acpi_rsdp_addr != 0)
    return bp->acpi_rsdp_addr;
  if (efi_loader_type(bp) != efi_loader_none) {
    const u64 rsdp = find_in_efi_tables(bp);
    if (rsdp != 0)
      return rsdp;
  }
  return find_in_bios_areas();
}

}  // namespace orvex
