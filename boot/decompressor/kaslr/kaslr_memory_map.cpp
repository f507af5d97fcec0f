// Candidate memory for the address choice: the firmware's memory map when the
// image came through UEFI, the e820 table otherwise.
#include "boot/common/efi_soft_reserve.h"
#include "boot/common/phys_read.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "orvex/boot_params.h"
#include "orvex/efi/efi_types.h"
#include "orvex/efi/memory_desc.h"

namespace orvex {

namespace {

struct efi_map_view {
  u64 base;
  u32 desc_size;
  u32 count;

  // Steps by the size the firmware reported, which may be larger than the structure read here.
  efi_memory_desc_t at(u32 i) const { return phys_read<efi_memory_desc_t>(base + static_cast<u64>(i) * desc_size); }
};

// A descriptor size below the descriptor's own cannot be stepped through
// without reading past the map (and 0 cannot be divided by): no descriptors.
efi_map_view efi_map(const efi_info &ei) {
  if (ei.efi_memdesc_size < sizeof(efi_memory_desc_t))
    return {0, 0, 0};
  return {efi_info_memmap(&ei), ei.efi_memdesc_size, ei.efi_memmap_size / ei.efi_memdesc_size};
}

u64 pages_to_bytes(u64 pages) {
  // Saturates instead of wrapping: a page count whose byte size exceeds 64 bits would otherwise
  // turn into a small region.
  return pages > (~0ull >> EFI_PAGE_SHIFT) ? ~0ull : pages * EFI_PAGE_SIZE;
}

void walk_efi_map(const boot_params *bp, u64 minimum, u64 needed) {
  const efi_info &ei = bp->efi_info;
  const efi_map_view map = efi_map(ei);
  bool more_reliable_only = false;
  // One descriptor with the attribute, whatever its type, is enough to restrict the second pass to
  // memory that has it. This needs a pass of its own, because the marked descriptor may come after
  // unmarked ones.
  for (u32 i = 0; i < map.count && !more_reliable_only; ++i)
    more_reliable_only = (map.at(i).attribute & EFI_MEMORY_MORE_RELIABLE) != 0;

  for (u32 i = 0; i < map.count; ++i) {
    const efi_memory_desc_t desc = map.at(i);
    if (desc.type != EfiConventionalMemory && desc.type != EfiUnacceptedMemoryType)
      continue;
    // Memory set aside for a special purpose is skipped while soft reservation is allowed;
    // otherwise it counts as ordinary memory.
    if ((desc.attribute & EFI_MEMORY_SP) && efi_soft_reserve_allowed())
      continue;
    if (more_reliable_only && !(desc.attribute & EFI_MEMORY_MORE_RELIABLE))
      continue;
    const mem_region region{desc.phys_addr, pages_to_bytes(desc.num_pages)};
    // True means the run table is full, so further descriptors could add nothing.
    if (slot_scan_entry(bp, &region, minimum, needed))
      return;
  }
}

void walk_e820_table(const boot_params *bp, u64 minimum, u64 needed) {
  const u32 count = boot_params_e820_count(bp);
  for (u32 i = 0; i < count; ++i) {
    const boot_e820_entry &entry = bp->e820_table[i];
    if (entry.type != E820_TYPE_RAM)
      continue;
    const mem_region region{entry.addr, entry.size};
    if (slot_scan_entry(bp, &region, minimum, needed))
      return;
  }
}

}  // namespace

// The signature alone selects the source. An EFI map without usable descriptors does not fall back
// to the e820 table; it leaves slot_total at 0, and the default physical address is kept.
void kaslr_walk_memory_map(const boot_params *bp, u64 minimum, u64 needed) {
  const u32 signature = bp->efi_info.efi_loader_signature;
  if (signature == efi_loader_signature_64 || signature == efi_loader_signature_32)
    walk_efi_map(bp, minimum, needed);
  else
    walk_e820_table(bp, minimum, needed);
}

}  // namespace orvex
