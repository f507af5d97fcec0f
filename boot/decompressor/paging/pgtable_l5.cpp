/*
 * Chooses between four and five paging levels and, if the processor runs in the other mode,
 * switches it through two borrowed pages of low memory. configure_paging_levels compares the
 * wanted depth with CR4, has an area chosen that misses the live tables, and passes it to
 * switch_paging_depth. That function builds a top table and the trampoline code there, makes the
 * switch, moves the table into the caller's page and puts the borrowed bytes back. The depth
 * globals are shared with the mapping code and have to match the mode the processor ends up in.
 */
#include "boot/decompressor/paging/pgtable_l5.h"

#include "boot/common/paging_depth.h"
#include "boot/common/paging_trampoline.h"
#include "boot/common/pgtable.h"
#include "boot/common/phys_addr.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/string.h"
#include "orvex/x86_insn.h"

namespace orvex {

u64 paging_trampoline_area;

namespace {

constexpr u64 kib = 1024;
constexpr u64 real_mode_segment_scale = 16;

// Keeps the area's contents while the switch borrows it.
u8 low_memory_save[paging_trampoline_area_size];

u16 read_phys_u16(u64 phys) {
  u16 value;
  memcpy(&value, phys_to_virt(phys), sizeof value);
  return value;
}

bool efi_loader_signature_present(const boot_params *bp) {
  const u32 signature = bp->efi_info.efi_loader_signature;
  return signature == efi_loader_signature_32 || signature == efi_loader_signature_64;
}

u64 bios_limit(const boot_params *bp) {
  // With a UEFI signature the BIOS data area is not read at all, and the fixed limit applies.
  if (efi_loader_signature_present(bp))
    return bios_low_memory_limit;
  // A base memory word of 639 KiB gives 0x9FC00, which is over the maximum and becomes 0x9F000. An
  // EBDA segment of 0x9800 then stands for 0x98000 and lowers the limit to that.
  u64 limit = read_phys_u16(bios_data_base_memory_kib) * kib;
  const u64 ebda = read_phys_u16(bios_data_ebda_segment) * real_mode_segment_scale;
  if (limit < bios_low_memory_floor || limit > bios_low_memory_limit)
    limit = bios_low_memory_limit;
  if (ebda > bios_low_memory_floor && ebda < limit)
    limit = ebda;
  return round_down(limit, page_size_4k);
}

// The e820 walk: the top of the last RAM entry below limit with room for the area.
u64 fit_in_ram(const boot_params *bp, u64 limit) {
  // The walk runs from the last entry to the first and takes the first fit, so the result is the
  // highest one only if the table is sorted by address.
  for (u32 i = boot_params_e820_count(bp); i-- > 0;) {
    const boot_e820_entry &entry = bp->e820_table[i];
    if (entry.addr >= limit || entry.type != E820_TYPE_RAM)
      continue;
    // An entry whose end wraps past 64 bits counts as reaching the top of the address space.
    const u64 entry_end = entry.addr + entry.size < entry.addr ? ~0ull : entry.addr + entry.size;
    const u64 top = round_down(entry_end < limit ? entry_end : limit, page_size_4k);
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (top < paging_trampoline_area_size || top - paging_trampoline_area_size < entry.addr)
      continue;
    return top;
  }
  // With no suitable entry the limit itself becomes the top, so an empty memory map still yields
  // an area.
  return limit;
}

bool area_holds(u64 area, u64 page) { return page >= area && page - area < paging_trampoline_area_size; }

void set_paging_depth(bool five) {
  pgtable_l5_enabled = five ? 1 : 0;
  pgdir_shift = five ? pgdir_shift_5level : pgdir_shift_4level;
  ptrs_per_p4d = five ? ptrs_per_p4d_5level : ptrs_per_p4d_4level;
}

void switch_paging_depth(bool to_five, u64 area, void *top_table_page) {
  u8 *low = phys_ptr<u8>(area);
  memcpy(low_memory_save, low, paging_trampoline_area_size);
  memset(low, 0, paging_trampoline_area_size);

  paging_trampoline_install(low + paging_trampoline_code_offset,
                            area + paging_trampoline_code_offset, paging_trampoline_size);

  u64 *top = reinterpret_cast<u64 *>(low);
  if (to_five) {
    paging_build_l5_top_table(top, read_cr3());
  } else {
    const u64 l4 =
        paging_l4_table_of(phys_ptr<u64>(entry_table_address(read_cr3())), physical_mask);
    memcpy(top, phys_to_virt(l4), page_size_4k);
  }

  // The processor does not allow LA57 to change in long mode, and outside it CR3 can only take a
  // table below 4 GiB; low memory satisfies this for the table and the code.
  paging_trampoline_call(area + paging_trampoline_code_offset, area);

  // The order matters: the table is copied out and CR3 moved to the copy before the old bytes
  // return, otherwise they would overwrite the top table in use.
  memcpy(top_table_page, low, page_size_4k);
  write_cr3(virt_to_phys(top_table_page));
  memcpy(low, low_memory_save, paging_trampoline_area_size);
}

}  // namespace

bool paging_wants_5level(const boot_params *bp) {
  return cmdline_find_flag_at(boot_params_cmd_line_ptr(bp), "no5lvl") == 0 && cpu_has_la57();
}

bool choose_paging_trampoline_area(const boot_params *bp, const u64 *avoid, unsigned avoid_count, u64 *area) {
  u64 limit = bios_limit(bp);
  // Each round moves the area below one more avoided page, so avoid_count + 1
  // rounds always settle.
  for (unsigned round = 0; round <= avoid_count; ++round) {
    const u64 top = fit_in_ram(bp, limit);
    if (top < paging_trampoline_area_size)
      return false;
    const u64 candidate = top - paging_trampoline_area_size;
    bool clear = true;
    for (unsigned i = 0; i < avoid_count; ++i) {
      if (area_holds(candidate, avoid[i])) {
        clear = false;
        // With a candidate at 0x9D000 and an avoided page at 0x9E000, the limit drops to 0x9E000
        // and the next candidate is at most 0x9C000, whose two pages end just below the avoided
        // one.
        if (avoid[i] < limit)
          limit = avoid[i];
      }
    }
    if (clear) {
      *area = candidate;
      return true;
    }
  }
  return false;
}

void configure_paging_levels(boot_params *bp, void *top_table_page) {
  const bool want_five = paging_wants_5level(bp);
  // Nothing is written when four levels are wanted, so the globals must still hold their
  // four-level starting values on entry.
  if (want_five)
    set_paging_depth(true);

  const bool have_five = (read_cr4() & x86_cr4_la57) != 0;
  if (want_five == have_five)
    return;

  // The switch zeroes the area first: it must hold neither the live top table
  // nor the level-4 table a switch down copies.
  const u64 top = entry_table_address(read_cr3());
  u64 avoid[2] = {top, 0};
  unsigned avoid_count = 1;
  if (!want_five)
    avoid[avoid_count++] = entry_table_address(*phys_ptr<u64>(top));
  u64 area;
  if (!choose_paging_trampoline_area(bp, avoid, avoid_count, &area)) {
    // No safe place below 1 MiB: paging stays as it is, and the globals say so.
    set_paging_depth(have_five);
    return;
  }
  paging_trampoline_area = area;
  switch_paging_depth(want_five, area, top_table_page);
}

}  // namespace orvex
