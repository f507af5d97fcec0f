/*
 * Picks a random physical slot and a random virtual base for the kernel proper. The shared state
 * is filled in order: the physical limit, the avoided areas, the command line options, the
 * immovable ranges, and then the slot table that the random draw indexes. The two choices are
 * independent, so a failed physical choice keeps the default address while the virtual base is
 * still randomised.
 */
#include "boot/common/pgtable.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/string.h"
#include "orvex/boot_params.h"
#include "orvex/round.h"

namespace orvex {

kaslr_slot_run kaslr_slot_runs[kaslr_max_slot_runs];
u32 kaslr_slot_run_count;
// Sum of num over the stored runs; the random draw is taken modulo this value.
u64 slot_total;
mem_region avoid_regions[avoid_count];
u32 memmap_region_count;
// Set when a "memmap=" region could not be stored; physical placement is then given up.
u8 memmap_overflow;
// Exclusive upper bound for the end of the placed kernel proper.
u64 phys_mem_limit;
u8 gb_pagesize_selected;
// 1 GiB pages still to be kept free; slot_store_region lowers it as it sets pages aside.
u64 gb_pages_reserved;

void kaslr_reset() {
  for (kaslr_slot_run &run : kaslr_slot_runs)
    run = {};
  kaslr_slot_run_count = 0;
  slot_total = 0;
  for (mem_region &region : avoid_regions)
    region = {};
  memmap_region_count = 0;
  memmap_overflow = 0;
  phys_mem_limit = 0;
  gb_pagesize_selected = 0;
  gb_pages_reserved = 0;
}

namespace {

void fill_avoid_regions(const boot_params *bp, u64 input, u64 output) {
  // The compressed input up to the end of the area the image decompresses in.
  const u64 work_end = output + bp->hdr.init_size;
  avoid_regions[avoid_decompression] = {input, work_end > input ? work_end - input : 0};
  avoid_regions[avoid_initrd] = {boot_params_ramdisk_image(bp), boot_params_ramdisk_size(bp)};
  const u64 cmdline = boot_params_cmd_line_ptr(bp);
  if (cmdline != 0) {
    const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline));
    // The extra byte covers the terminator.
    avoid_regions[avoid_cmdline] = {cmdline, strnlen(text, kaslr_cmdline_max) + 1};
  }
  avoid_regions[avoid_boot_params] = {reinterpret_cast<u64>(bp), kaslr_boot_params_size};
}

u64 choose_physical(const boot_params *bp, u64 minimum, u64 needed) {
  if (minimum + needed > phys_mem_limit || memmap_overflow)
    return 0;
  kaslr_walk_memory_map(bp, minimum, needed);
  u64 addr = 0;
  // Without slots the draw is skipped, which avoids a modulo by zero; addr stays 0 and falls below
  // any nonzero minimum.
  if (slot_total != 0)
    addr = kaslr_slot_address(kaslr_get_random_long("Physical") % slot_total);
  if (addr < minimum || addr + needed > phys_mem_limit) {
    boot_warn("Invalid physical address chosen!\n");
    return 0;
  }
  return addr;
}

u64 choose_virtual(u64 needed) {
  const u64 span = needed < kaslr_virt_span ? kaslr_virt_span - needed : 0;
  // The +1 counts the slot at offset 0. With 10 MiB of span left, 10 / 2 + 1 = 6 bases are
  // possible, at offsets 0 to 10 MiB.
  const u64 slots = span / kaslr_slot_align + 1;
  return kaslr_virt_base + (kaslr_get_random_long("Virtual") % slots) * kaslr_slot_align;
}

}  // namespace

void kaslr_choose_addresses(boot_params *bp, u64 input, u64 input_size, u64 *output, u64 needed,
                            u64 *virt) {
  (void)input_size;
  const u64 cmdline = boot_params_cmd_line_ptr(bp);
  if (cmdline_find_flag_at(cmdline, "nokaslr") > 0) {
    boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  bp->hdr.loadflags |= loadflags_kaslr;
  // Must be set before the options are scanned, since "mem=" and "memmap=" can only lower it.
  phys_mem_limit = pgtable_l5_enabled ? kaslr_phys_limit_5level : kaslr_phys_limit_4level;
  fill_avoid_regions(bp, input, *output);

  if (cmdline != 0)
    kaslr_scan_options(cmdline);
  immovable_mem_count = acpi_collect_immovable_regions(bp);

  // A default at 16 MiB gives a minimum of 16 MiB, while one at 1 GiB gives 512 MiB, so slots
  // below a high default stay available.
  const u64 minimum = round_up(*output < kaslr_min_addr_cap ? *output : kaslr_min_addr_cap, kaslr_slot_align);
  const u64 phys = choose_physical(bp, minimum, needed);
  if (phys == 0)
    boot_warn("Physical KASLR disabled: no suitable memory region!");
  else
    *output = phys;

  *virt = choose_virtual(needed);
}

}  // namespace orvex
