// A uniformly chosen aligned slot of free memory for the kernel proper.
#include "boot/common/efi_soft_reserve.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/random.h"
#include "orvex/round.h"

namespace orvex {

namespace {

constexpr u64 all_ones = ~0ull;

// Slots of size bytes, align apart, inside the descriptor and [min, max].
// Malformed descriptors (no pages, a range past the top of the address
// space) give no slot or only the slots that exist.
u64 slot_count(const efi_memory_desc_t &d, u64 size, u64 align, unsigned shift, u64 min, u64 max) {
  if (d.type != EfiConventionalMemory || d.num_pages == 0)
    return 0;
  if (efi_soft_reserve_allowed() && (d.attribute & EFI_MEMORY_SP))
    return 0;
  u64 bytes;
  u64 region_end;
  if (__builtin_mul_overflow(d.num_pages, EFI_PAGE_SIZE, &bytes) ||
      __builtin_add_overflow(d.phys_addr, bytes - 1, &region_end))
    region_end = all_ones;
  if (region_end > max)
    region_end = max;
  if (region_end < size)
    return 0;
  const u64 start = d.phys_addr > min ? d.phys_addr : min;
  if (start > all_ones - (align - 1))
    return 0;
  const u64 first_slot = round_up(start, align);
  const u64 last_slot = round_down(region_end - size + 1, align);
  if (first_slot > last_slot)
    return 0;
  return ((last_slot - first_slot) >> shift) + 1;
}

u64 first_slot_of(const efi_memory_desc_t &d, u64 align, u64 min) {
  const u64 start = d.phys_addr > min ? d.phys_addr : min;
  return round_up(start, align);
}

}  // namespace

efi_status_t efi_alloc_random_slot(u64 size, u64 align, u64 *addr, u32 random_seed,
                                   u32 memory_type, u64 alloc_min, u64 alloc_max) {
  efi_memmap_buffer *map = nullptr;
  efi_status_t status = efi_fetch_memory_map(&map, false);
  if (status != EFI_SUCCESS)
    return status;

  if (align < EFI_PAGE_SIZE)
    align = EFI_PAGE_SIZE;
  const unsigned shift = static_cast<unsigned>(__builtin_ctzll(align));
  const u64 pages = efi_size_to_pages(size);
  size = pages << EFI_PAGE_SHIFT;

  const u64 count = efi_memmap_entries(map);
  u64 total = 0;
  u64 reliable_total = 0;
  for (u64 i = 0; size != 0 && i < count; i++) {
    efi_memory_desc_t *d = efi_memmap_desc(map, i);
    const u64 slots = slot_count(*d, size, align, shift, alloc_min, alloc_max);
    d->virt_addr = slots;
    // Overlapping descriptors could add up past 2^64; the sum saturates.
    if (__builtin_add_overflow(total, slots, &total))
      total = all_ones;
    if ((d->attribute & EFI_MEMORY_MORE_RELIABLE) && __builtin_add_overflow(reliable_total, slots, &reliable_total))
      reliable_total = all_ones;
  }
  const bool reliable_only = reliable_total != 0;
  if (reliable_only)
    total = reliable_total;

  // 128 bits: the product of a large slot count and the seed must not wrap.
  u64 target = static_cast<u64>((static_cast<unsigned __int128>(total) * random_seed) >> 32);
  status = EFI_OUT_OF_RESOURCES;
  for (u64 i = 0; total != 0 && i < count; i++) {
    const efi_memory_desc_t *d = efi_memmap_desc(map, i);
    if (reliable_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE))
      continue;
    if (target >= d->virt_addr) {
      target -= d->virt_addr;
      continue;
    }
    efi_physical_addr_t address = first_slot_of(*d, align, alloc_min) + (target << shift);
    status = efi_bs_call(allocate_pages, AllocateAddress, static_cast<efi_memory_type>(memory_type),
                         static_cast<efi_uintn_t>(pages), &address);
    if (status == EFI_SUCCESS)
      *addr = address;
    break;
  }

  efi_bs_call(free_pool, map);
  return status;
}

}  // namespace orvex
