/*
 * Reads the firmware's system and configuration tables through physical addresses taken from
 * boot_params. The loader signature fixes the firmware's width, and that width selects the 32-bit
 * or 64-bit record layout in both the location and the lookup step. A caller first gets the
 * table's address and count, then passes both back with a GUID to find a vendor table.
 */
#include "boot/decompressor/firmware/efi_info_tables.h"

#include "boot/common/pgtable.h"
#include "boot/common/phys_read.h"
#include "boot/common/setup_data_walk.h"
#include "boot/lib/string.h"
#include "orvex/efi/system_table.h"
#include "orvex/errno.h"

namespace orvex {

int efi_loader_type(const boot_params *bp) {
  switch (bp->efi_info.efi_loader_signature) {
    case efi_loader_signature_64:
      return efi_loader_64;
    case efi_loader_signature_32:
      return efi_loader_32;
    default:
      return efi_loader_none;
  }
}

u64 efi_system_table_address(const boot_params *bp) {
  return efi_info_systab(&bp->efi_info);
}

// Success covers the lookup only: the address stored in *table can still be 0, so callers test it
// as well. On failure neither output is written.
int efi_config_table_location(const boot_params *bp, u64 *table, u32 *count) {
  if (table == nullptr || count == nullptr)
    return -err::inval;
  const u64 systab = efi_system_table_address(bp);
  if (systab == 0)
    return -err::inval;

  switch (efi_loader_type(bp)) {
    case efi_loader_64: {
      const auto st = phys_read<efi_system_table_64_t>(systab);
      // A kernel that started this one leaves the table's address in a node.
      // The identity map has cut the list at any node past the processor's
      // addresses; this walk needs only the page tables' limit.
      u64 tables = 0;
      // A nonzero address from the node replaces the one in the system table, but the entry count
      // still comes from the system table.
      const u64 node = setup_data_find_first(bp->hdr.setup_data, physical_mask_initial, SETUP_EFI);
      if (node != 0)
        tables = phys_read<efi_setup_data>(node + sizeof(setup_data)).tables;
      *table = tables != 0 ? tables : st.tables;
      *count = st.nr_tables;
      return 0;
    }
    case efi_loader_32: {
      const auto st = phys_read<efi_system_table_32_t>(systab);
      *table = st.tables;
      *count = st.nr_tables;
      return 0;
    }
    default:
      return -err::inval;
  }
}

efi_guid_halves efi_guid_to_halves(const efi_guid_t &guid) {
  efi_guid_halves halves;
  // Copying the bytes keeps their memory order; efi_find_table_by_guid copies the halves back the
  // same way, so the round trip restores the GUID exactly.
  memcpy(&halves, &guid, sizeof(halves));
  return halves;
}

namespace {

// Entry sets both the stride and the width of the returned address, so the wrong layout would
// misplace each entry after the first. The first match wins.
template <typename Entry>
u64 find_in(u64 table, u32 count, const u8 (&wanted)[16]) {
  for (u32 i = 0; i < count; ++i) {
    const Entry entry = phys_read<Entry>(table + static_cast<u64>(i) * sizeof(Entry));
    if (memcmp(&entry.guid, wanted, sizeof(wanted)) == 0)
      return entry.table;
  }
  return 0;
}

}  // namespace

u64 efi_find_table_by_guid(const boot_params *bp, u64 table, u32 count, u64 guid_low, u64 guid_high) {
  if (count == 0)
    return 0;
  u8 wanted[16];
  memcpy(wanted, &guid_low, sizeof(guid_low));
  memcpy(wanted + sizeof(guid_low), &guid_high, sizeof(guid_high));
  switch (efi_loader_type(bp)) {
    case efi_loader_64:
      return find_in<efi_config_table_64_t>(table, count, wanted);
    case efi_loader_32:
      return find_in<efi_config_table_32_t>(table, count, wanted);
    default:
      return 0;
  }
}

}  // namespace orvex
