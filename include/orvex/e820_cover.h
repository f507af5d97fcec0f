#pragma once
// Whether a range that a loader or firmware names lies in the memory that
// the e820 table describes: a pointer into nothing is refused, not read.
#include "orvex/boot_params.h"

namespace orvex {

// Which entries count: any type (firmware tables sit in reserved or ACPI
// memory), or RAM alone (what a loader loads, such as a RAM disk).
enum class e820_cover_kind : u8 { any_type, ram_only };

// Whether every byte of [start, start + size) lies in some entry of the
// table (entries may abut; order does not matter). A size of 0 asks about
// the one byte at start; a range that wraps is never covered.
constexpr bool e820_covers(const boot_params *bp, u64 start, u64 size, e820_cover_kind kind) {
  const u64 last = start + (size == 0 ? 0 : size - 1);
  if (last < start)
    return false;
  const u32 count = boot_params_e820_count(bp);
  u64 cursor = start;
  // Each pass moves the cursor past one entry, so count passes suffice.
  for (u32 pass = 0; pass <= count; ++pass) {
    bool moved = false;
    for (u32 i = 0; i < count; ++i) {
      const boot_e820_entry &e = bp->e820_table[i];
      if (kind == e820_cover_kind::ram_only && e.type != E820_TYPE_RAM)
        continue;
      if (e.size == 0 || cursor < e.addr || cursor - e.addr >= e.size)
        continue;
      const u64 entry_last = e.addr + (e.size - 1);
      if (entry_last < e.addr || entry_last >= last)
        return true;
      cursor = entry_last + 1;
      moved = true;
    }
    if (!moved)
      return false;
  }
  return false;
}

// Below 1 MiB lies the BIOS area, where firmware tables may sit whether or
// not the table describes it.
inline constexpr u64 e820_bios_area_end = 0x10'0000;

// Whether a firmware table at [start, start + size) lies in memory the table
// describes (any type), or wholly in the BIOS area. An empty table judges
// nothing; a range that wraps is never covered.
constexpr bool e820_covers_firmware_table(const boot_params *bp, u64 start, u64 size) {
  const u64 last = start + (size == 0 ? 0 : size - 1);
  if (last < start)
    return false;
  if (boot_params_e820_count(bp) == 0 || last < e820_bios_area_end)
    return true;
  return e820_covers(bp, start, size, e820_cover_kind::any_type);
}

}  // namespace orvex
