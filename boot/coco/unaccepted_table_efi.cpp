// The UEFI stub's side of the unaccepted-memory table: built (or reused)
// while boot services are still there, filled from the final memory map after
// they are gone.
#include "boot/coco/stub_coco_steps.h"
#include "boot/coco/unaccepted_memory.h"
#include "boot/common/bitmap.h"
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/printk.h"

namespace orvex {

namespace {

constexpr u64 unit = efi_unaccepted_unit_size;
// One bitmap byte covers eight units.
constexpr u64 bytes_per_bitmap_byte = 8 * unit;

constexpr u64 round_down(u64 value, u64 align) { return value & ~(align - 1); }
constexpr u64 round_up(u64 value, u64 align) { return round_down(value + align - 1, align); }

// Calls visit(start, end) for each unaccepted range of the map, in map order,
// until it returns false.
template <typename F>
void for_each_unaccepted_range(u32 count, efi_memmap_buffer *map, F visit) {
  for (u32 i = 0; i < count; i++) {
    const efi_memory_desc_t *d = efi_memmap_desc(map, i);
    if (d->type != EfiUnacceptedMemoryType)
      continue;
    if (!visit(d->phys_addr, d->phys_addr + d->num_pages * EFI_PAGE_SIZE))
      return;
  }
}

struct unaccepted_span {
  bool any;
  u64 lowest;
  u64 highest;
};

// The extent of the map's unaccepted memory.
unaccepted_span scan_unaccepted(u32 count, efi_memmap_buffer *map) {
  unaccepted_span span{false, ~0ull, 0};
  for_each_unaccepted_range(count, map, [&](u64 start, u64 end) {
    span.any = true;
    span.lowest = start < span.lowest ? start : span.lowest;
    span.highest = end > span.highest ? end : span.highest;
    return true;
  });
  return span;
}

// Whether some unaccepted range of the map cannot be recorded in the table's
// units: shorter than two units, off a unit boundary, or outside the coverage.
bool some_must_be_accepted_at_once(u32 count, efi_memmap_buffer *map,
                                   const efi_unaccepted_memory &t) {
  const u64 u = t.unit_size;
  const u64 coverage_end = t.phys_base + efi_unaccepted_coverage(t);
  bool found = false;
  for_each_unaccepted_range(count, map, [&](u64 start, u64 end) {
    found = end - start < 2 * u || ((start | end) & (u - 1)) != 0 || start < t.phys_base ||
            end > coverage_end;
    return !found;
  });
  return found;
}

// After ExitBootServices nothing can be printed: say now that the boot will
// stop at the conversion (an SEV-SNP guest is not recognised on this road).
void warn_if_acceptance_will_stop(u32 count, efi_memmap_buffer *map) {
  const efi_unaccepted_memory *t = unaccepted_bitmap_ptr;
  if (t != nullptr && some_must_be_accepted_at_once(count, map, *t) &&
      !platform_can_accept_memory())
    efi_printk(EFI_WARN
               "WARNING: Unaccepted memory must be accepted at once, but this platform cannot "
               "accept it: the boot will stop\n");
}

efi_status_t reuse_table(efi_unaccepted_memory *t) {
  if (t->version != efi_unaccepted_version) {
    efi_printk(EFI_ERR "ERROR: Unknown version of unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  }
  if (!efi_unaccepted_table_sane(*t)) {
    efi_printk(EFI_ERR "ERROR: Invalid unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  }
  unaccepted_bitmap_ptr = t;
  return EFI_SUCCESS;
}

efi_status_t build_table(const unaccepted_span &span) {
  const u64 base = round_down(span.lowest, unit);
  const u64 upper = round_up(span.highest, unit);
  const u64 bitmap_size = (upper - base + bytes_per_bitmap_byte - 1) / bytes_per_bitmap_byte;
  // The bit-array routines write whole 64-bit words.
  const u64 allocation = sizeof(efi_unaccepted_memory) + round_up(bitmap_size, sizeof(u64));

  void *pool = nullptr;
  efi_status_t status = efi_bs_call(allocate_pool, EfiACPIReclaimMemory, allocation, &pool);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto *t = static_cast<efi_unaccepted_memory *>(pool);
  memset(t, 0, allocation);
  t->version = efi_unaccepted_version;
  t->unit_size = efi_unaccepted_unit_size;
  t->phys_base = base;
  t->size = bitmap_size;

  status = efi_bs_call(install_configuration_table, &ORVEX_EFI_UNACCEPTED_TABLE_GUID, pool);
  if (status != EFI_SUCCESS) {
    efi_bs_call(free_pool, pool);
    efi_printk(EFI_ERR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  unaccepted_bitmap_ptr = t;
  return EFI_SUCCESS;
}

}  // namespace

efi_status_t efi_setup_unaccepted_table(u32 count, efi_memmap_buffer *map) {
  unaccepted_bitmap_ptr = nullptr;
  const unaccepted_span span = scan_unaccepted(count, map);
  auto *found =
      static_cast<efi_unaccepted_memory *>(efi_find_config_table(ORVEX_EFI_UNACCEPTED_TABLE_GUID));
  efi_status_t status = EFI_SUCCESS;
  if (found != nullptr)
    status = reuse_table(found);
  else if (span.any)
    status = build_table(span);
  if (status == EFI_SUCCESS)
    warn_if_acceptance_will_stop(count, map);
  return status;
}

void efi_record_unaccepted_range(u64 start, u64 end) {
  if (start >= end)
    return;
  efi_unaccepted_memory *t = unaccepted_bitmap_ptr;
  // The final map may hold unaccepted memory the probe map did not: with no
  // table to record it in, it is accepted now.
  if (t == nullptr) {
    platform_accept_memory(start, end);
    return;
  }
  const u64 u = t->unit_size;
  const u64 base = t->phys_base;
  if (end - start < 2 * u) {
    platform_accept_memory(start, end);
    return;
  }
  if (start & (u - 1)) {
    platform_accept_memory(start, round_up(start, u));
    start = round_up(start, u);
  }
  if (end & (u - 1)) {
    platform_accept_memory(round_down(end, u), end);
    end = round_down(end, u);
  }
  if (start < base) {
    platform_accept_memory(start, base < end ? base : end);
    start = base;
  }
  if (end <= base)
    return;
  const u64 coverage_end = base + efi_unaccepted_coverage(*t);
  if (end > coverage_end) {
    const u64 from = start > coverage_end ? start : coverage_end;
    platform_accept_memory(from, end);
    end = from;
  }
  if (end > start)
    __bitmap_set(reinterpret_cast<u64 *>(t->bitmap), static_cast<u32>((start - base) / u),
                 static_cast<s32>((end - start) / u));
}

}  // namespace orvex
