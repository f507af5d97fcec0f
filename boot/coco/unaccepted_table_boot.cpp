// The decompressor's side of the unaccepted-memory table: found again through
// the firmware information the stub or the loader left in boot_params. Only
// the output area is accepted here: the image has already copied itself into
// the top of its init_size area by then, so a loader must hand that whole area
// over accepted.
#include "boot/coco/coco_driver_hooks.h"
#include "boot/coco/unaccepted_memory.h"
#include "boot/common/phys_addr.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/firmware/efi_info_tables.h"

namespace orvex {

bool find_unaccepted_memory_table() {
  const boot_params *bp = boot_params_ptr;
  if (efi_loader_type(bp) == efi_loader_none)
    return false;
  u64 table = 0;
  u32 count = 0;
  if (efi_config_table_location(bp, &table, &count) != 0) {
    boot_warn("EFI config table not found.");
    return false;
  }
  const efi_guid_halves guid = efi_guid_to_halves(ORVEX_EFI_UNACCEPTED_TABLE_GUID);
  const u64 address = efi_find_table_by_guid(bp, table, count, guid.low, guid.high);
  if (address == 0)
    return false;
  auto *t = phys_ptr<efi_unaccepted_memory>(address);
  if (t->version != efi_unaccepted_version)
    boot_fatal("Unknown version of unaccepted memory table\n");
  if (!efi_unaccepted_table_sane(*t))
    boot_fatal("Invalid unaccepted memory table\n");
  unaccepted_bitmap_ptr = t;
  return true;
}

}  // namespace orvex
