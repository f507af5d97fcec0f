// The slot table: every 2 MiB-aligned place in usable memory where the kernel
// proper fits without touching anything the boot still needs.
#include "boot/common/pgtable.h"
#include "boot/common/setup_data_walk.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "orvex/boot_params.h"
#include "orvex/round.h"

namespace orvex {

namespace {

struct overlap_search {
  u64 start;  // of the free range being carved
  u64 end;
  bool found = false;
  mem_region lowest{};

  void consider(u64 area_start, u64 area_size) {
    const u64 area_end = mem_region_end(area_start, area_size);
    // Both intervals are half-open, so areas that merely touch do not overlap. An unfilled avoid
    // entry, with start and size 0, ends at 0 and never matches.
    if (area_start < end && start < area_end && (!found || area_start < lowest.start)) {
      found = true;
      lowest = {area_start, area_end - area_start};
    }
  }
};

// The avoided area that overlaps [start, end) with the lowest start.
overlap_search lowest_overlap(const boot_params *bp, u64 start, u64 end) {
  overlap_search search{start, end};
  for (const mem_region &area : avoid_regions)
    search.consider(area.start, area.size);
  setup_data_walk(bp->hdr.setup_data, physical_mask, [&](u64 phys, const setup_data &node) {
    search.consider(phys, sizeof(setup_data) + static_cast<u64>(node.len));
    // An indirect node describes data stored elsewhere, so both the node and the area it points to
    // must be avoided.
    if (node.type == SETUP_INDIRECT) {
      const auto indirect = phys_read<setup_indirect>(phys + sizeof(setup_data));
      if (indirect.type != SETUP_INDIRECT)
        search.consider(indirect.addr, indirect.len);
    }
    return false;
  });
  return search;
}

void store_slot_run(u64 addr, u64 size, u64 needed) {
  if (kaslr_slot_run_count >= kaslr_max_slot_runs || size < needed)
    return;
  // Counts the start positions, not the disjoint places: 10 MiB of room for 6 MiB needed gives 1 +
  // 4 / 2 = 3 slots, at offsets 0, 2 and 4 MiB.
  const u64 num = 1 + (size - needed) / kaslr_slot_align;
  kaslr_slot_runs[kaslr_slot_run_count++] = {addr, num};
  slot_total += num;
}

}  // namespace

// Stores a free region as slot runs, minus the 1 GiB pages still owed to "hugepages=". With 2
// pages owed, a region from 0.5 to 4.5 GiB has whole pages from 1 to 4 GiB; the first two are set
// aside, and the runs come from 0.5 to 1 GiB and from 3 to 4.5 GiB.
void slot_store_region(const mem_region *region, u64 needed) {
  if (kaslr_slot_run_count >= kaslr_max_slot_runs)
    return;
  const u64 s = region->start;
  const u64 end = mem_region_end(s, region->size);
  if (gb_pages_reserved == 0) {
    store_slot_run(s, end - s, needed);
    return;
  }
  const u64 gs = round_up_saturating(s, kaslr_gb_page);
  u64 ge = round_down(end, kaslr_gb_page);
  // No whole aligned 1 GiB page fits, so the region costs no huge page and is stored complete.
  if (gs >= ge) {
    store_slot_run(s, end - s, needed);
    return;
  }
  if (gs - s >= needed)
    store_slot_run(s, gs - s, needed);
  const u64 pages = (ge - gs) / kaslr_gb_page;
  if (pages > gb_pages_reserved) {
    ge = gs + gb_pages_reserved * kaslr_gb_page;
    gb_pages_reserved = 0;
  } else {
    // All whole pages here are set aside, and what is still owed carries over to the next region.
    gb_pages_reserved -= pages;
  }
  if (end - ge >= needed)
    store_slot_run(ge, end - ge, needed);
}

// Carves the avoided areas out of one region, from low to high. Take 16 to 64 MiB, 20 MiB needed
// and an avoided area from 40 to 45 MiB: the 24 MiB gap gives 3 slots, the scan resumes at 46 MiB
// after rounding, and the 18 MiB left are too small.
void slot_scan_region(const boot_params *bp, u64 start, u64 size, u64 minimum, u64 needed) {
  if (kaslr_slot_run_count >= kaslr_max_slot_runs)
    return;
  u64 cur = start > minimum ? start : minimum;
  const u64 region_end = mem_region_end(start, size);
  const u64 end = region_end < phys_mem_limit ? region_end : phys_mem_limit;

  for (;;) {
    cur = round_up_saturating(cur, kaslr_slot_align);
    // The order matters: end - cur would wrap if rounding had moved cur past end.
    if (end < cur || end - cur < needed)
      return;
    const overlap_search overlap = lowest_overlap(bp, cur, end);
    if (!overlap.found) {
      const mem_region free_range{cur, end - cur};
      slot_store_region(&free_range, needed);
      return;
    }
    // The area may begin below cur, in which case there is no gap before it and the subtraction
    // would wrap.
    if (overlap.lowest.start >= cur && overlap.lowest.start - cur >= needed) {
      const mem_region free_range{cur, overlap.lowest.start - cur};
      slot_store_region(&free_range, needed);
    }
    const u64 next = mem_region_end(overlap.lowest.start, overlap.lowest.size);
    // The scan must move forward on each pass, or the loop would not end.
    if (next <= cur || kaslr_slot_run_count >= kaslr_max_slot_runs)
      return;
    cur = next;
  }
}

// Returns true once the run table is full, which tells the map walkers to stop. With immovable
// ranges recorded, just the parts of the region that lie inside them are scanned.
bool slot_scan_entry(const boot_params *bp, const mem_region *region, u64 minimum, u64 needed) {
  if (immovable_mem_count == 0) {
    slot_scan_region(bp, region->start, region->size, minimum, needed);
    return kaslr_slot_run_count >= kaslr_max_slot_runs;
  }
  if (immovable_mem_count < 0)
    return false;
  const u32 count = static_cast<u32>(immovable_mem_count) < immovable_mem_max ? immovable_mem_count : immovable_mem_max;
  const u64 region_end = mem_region_end(region->start, region->size);
  for (u32 i = 0; i < count; ++i) {
    const mem_region &keep = immovable_mem_regions[i];
    const u64 keep_end = mem_region_end(keep.start, keep.size);
    if (!(keep.start < region_end && region->start < keep_end))
      continue;
    const u64 s = keep.start > region->start ? keep.start : region->start;
    const u64 e = keep_end < region_end ? keep_end : region_end;
    slot_scan_region(bp, s, e - s, minimum, needed);
    if (kaslr_slot_run_count >= kaslr_max_slot_runs)
      return true;
  }
  return false;
}

// Subtracts the size of each run until r falls inside one. With runs of 3 and 5 slots, r = 4
// becomes 1 in the second run, which is its address plus 2 MiB.
u64 kaslr_slot_address(u64 r) {
  for (u32 i = 0; i < kaslr_slot_run_count; ++i) {
    if (r < kaslr_slot_runs[i].num)
      return kaslr_slot_runs[i].addr + r * kaslr_slot_align;
    r -= kaslr_slot_runs[i].num;
  }
  return 0;
}

}  // namespace orvex
