// The firmware memory map as the e820 table, after boot services are gone.
#include "boot/coco/stub_coco_steps.h"
#include "boot/common/efi_soft_reserve.h"
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/exit_boot.h"
#include "drivers/firmware/efi/stub/setup_data_list.h"

namespace orvex {

namespace {

// Gives each descriptor of the map saved in efi_info an e820 type and writes the merged ranges to
// boot_params, spilling into a setup_data block once the table is full. No memory can be allocated
// at this point, so the caller must supply a block large enough for the rest.
constexpr u32 no_entry = 0;  // not an e820 type: the descriptor adds nothing
constexpr u32 efi_last_known_type = EfiUnacceptedMemoryType;

// Types 1-4 and 7: RAM, unless the firmware set the memory aside for a
// specific purpose and the options let that stand.
u32 ram_or_soft_reserved(const efi_memory_desc_t &d) {
  if (efi_soft_reserve_allowed() && (d.attribute & EFI_MEMORY_SP))
    return E820_TYPE_SOFT_RESERVED;
  return E820_TYPE_RAM;
}

u32 e820_type_of(const efi_memory_desc_t &d) {
  switch (d.type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return ram_or_soft_reserved(d);
    case EfiUnusableMemory:
      return E820_TYPE_UNUSABLE;
    case EfiACPIReclaimMemory:
      return E820_TYPE_ACPI;
    case EfiACPIMemoryNVS:
      return E820_TYPE_NVS;
    case EfiPersistentMemory:
      return E820_TYPE_PMEM;
    case EfiUnacceptedMemoryType:
      return E820_TYPE_RAM;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
      return E820_TYPE_RESERVED;
    default:
      return no_entry;
  }
}

}  // namespace

efi_status_t efi_convert_memmap_to_e820(boot_params *bp, setup_data *extension,
                                        u64 extension_size) {
  const efi_info &ei = bp->efi_info;
  const u8 *map = reinterpret_cast<const u8 *>(static_cast<uintptr_t>(efi_info_memmap(&ei)));
  // A descriptor size below the descriptor's own cannot be walked.
  const u32 desc_size = ei.efi_memdesc_size;
  const u32 count = desc_size < sizeof(efi_memory_desc_t) ? 0 : ei.efi_memmap_size / desc_size;

  boot_e820_entry *cursor = bp->e820_table;
  boot_e820_entry *prev = nullptr;
  u32 entries = 0;

  for (u32 i = 0; i < count; i++) {
    efi_memory_desc_t d;
    // Firmware may use a larger descriptor than this struct, so the stride is desc_size and only
    // the known front part is copied.
    memcpy(&d, map + static_cast<u64>(i) * desc_size, sizeof d);
    if (d.type > efi_last_known_type)
      continue;
    const u32 type = e820_type_of(d);
    const u64 size = d.num_pages * EFI_PAGE_SIZE;
    // Recorded before merging, since the e820 entry says plain RAM and loses the distinction.
    if (d.type == EfiUnacceptedMemoryType)
      efi_record_unaccepted_range(d.phys_addr, d.phys_addr + size);

    // One page at 0x1000 followed by two at 0x2000 of the same type become one entry of size
    // 0x3000. Only the last entry is compared, so an unsorted map merges less.
    if (prev != nullptr && prev->type == type && prev->addr + prev->size == d.phys_addr) {
      prev->size += size;
      continue;
    }

    if (entries == boot_e820_max_entries) {
      // Assumes that no remaining descriptor merges, this one included: an upper bound that lets
      // the space be checked once.
      const u64 needed = sizeof(setup_data) + static_cast<u64>(count - i) * sizeof(boot_e820_entry);
      if (extension == nullptr || extension_size < needed)
        return EFI_BUFFER_TOO_SMALL;
      cursor = reinterpret_cast<boot_e820_entry *>(extension->data);
    }
    cursor->addr = d.phys_addr;
    cursor->size = size;
    cursor->type = type;
    prev = cursor;
    cursor++;
    entries++;
  }

  // The table and the extension are counted apart: the node's len covers only the overflow, and
  // entries is capped for the table.
  if (entries > boot_e820_max_entries) {
    extension->type = SETUP_E820_EXT;
    extension->next = 0;
    extension->len = (entries - boot_e820_max_entries) * sizeof(boot_e820_entry);
    efi_setup_data_append(bp, extension);
    entries = boot_e820_max_entries;
  }
  bp->e820_entries = static_cast<u8>(entries);
  return EFI_SUCCESS;
}

}  // namespace orvex
