// The unaccepted-memory bitmap as both roads use it: acceptance of marked
// units before the image writes them, and the platform dispatch.
#include "boot/coco/unaccepted_memory.h"

#include "boot/coco/coco_driver_hooks.h"
#include "boot/coco/sev_hooks.h"
#include "boot/coco/tdx.h"
#include "boot/common/bitmap.h"
#include "boot/decompressor/console/boot_console.h"

namespace orvex {

// Accepts firmware-held memory before use, tracking it in a bitmap where a set bit means a unit
// still to be accepted. accept_memory clips the byte range to what the table covers, hands each
// run of set bits to platform_accept_memory and clears the bits only after that returns. The
// dispatch tries TDX first, through a probe cached in two globals, then SEV-SNP, and stops the
// boot if neither is found.
efi_unaccepted_memory *unaccepted_bitmap_ptr;
u8 tdx_platform_probed;
u8 platform_is_tdx;

void unaccepted_memory_reset() {
  unaccepted_bitmap_ptr = nullptr;
  tdx_platform_probed = 0;
  platform_is_tdx = 0;
}

namespace {

bool probe_tdx_once() {
  if (!tdx_platform_probed) {
    platform_is_tdx = tdx_cpuid_says_guest() ? 1 : 0;
    tdx_platform_probed = 1;
  }
  return platform_is_tdx != 0;
}

}  // namespace

bool platform_can_accept_memory() { return probe_tdx_once() || snp_is_active(); }

void platform_accept_memory(u64 start, u64 end) {
  if (probe_tdx_once()) {
    if (!tdx_accept_memory(start, end))
      fatal_printf("TDX: Failed to accept memory\n");
    return;
  }
  if (snp_is_active()) {
    snp_accept_memory(start, end);
    return;
  }
  boot_fatal("Cannot accept memory: unknown platform\n");
}

void accept_memory(u64 start, u64 size) {
  efi_unaccepted_memory *t = unaccepted_bitmap_ptr;
  if (t == nullptr)
    return;
  // A size that would wrap past the top of the address space is cut off there instead.
  const u64 end = size > ~0ull - start ? ~0ull : start + size;
  if (end <= t->phys_base)
    return;
  const u64 unit = t->unit_size;
  const u64 base = t->phys_base;
  const u64 from = start > base ? start : base;
  const u64 coverage = efi_unaccepted_coverage(*t);
  const u64 upto = end - base < coverage ? end - base : coverage;
  u64 first = (from - base) / unit;
  // Rounds up while first rounds down, so partly touched units count whole: with 2 MiB units and
  // base 0, 0x300000 to 0x500000 gives units 1 and 2.
  const u64 last = (upto + unit - 1) / unit;
  u64 *words = reinterpret_cast<u64 *>(t->bitmap);

  // Whole runs of marked units, each accepted once and then cleared.
  for (;;) {
    const u64 run_start = _find_next_bit(words, last, first);
    if (run_start >= last)
      break;
    const u64 run_end = _find_next_zero_bit(words, last, run_start + 1);
    platform_accept_memory(base + run_start * unit, base + run_end * unit);
    __bitmap_clear(words, static_cast<u32>(run_start), static_cast<s32>(run_end - run_start));
    // The bit at run_end is clear or lies past the range, so the search skips it.
    first = run_end + 1;
  }
}

}  // namespace orvex
