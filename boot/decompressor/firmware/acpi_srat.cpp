/*
 * Builds the list of memory ranges that cannot be unplugged, which the slot scan later uses as a
 * filter. The path runs from a root pointer to the XSDT or RSDT, from there to the SRAT, and then
 * over its subtables. Each stage returns 0 when it finds nothing usable, and that 0 becomes the
 * count. A count of 0 means no restriction, so a failure here widens the placement rather than
 * stopping the boot.
 */
#include "boot/common/phys_read.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "boot/decompressor/firmware/acpi_tables_access.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/number.h"
#include "boot/lib/string.h"
#include "boot/lib/vsnprintf.h"
#include "orvex/acpi_tables.h"
#include "orvex/boot_params.h"

namespace orvex {

mem_region immovable_mem_regions[immovable_mem_max];
s32 immovable_mem_count;

void immovable_mem_reset() {
  for (mem_region &region : immovable_mem_regions)
    region = {};
  immovable_mem_count = 0;
}

namespace {

constexpr int acpi_option_buffer_size = 10;
// Room for "0x", 16 hex digits and the terminator, so a full 64-bit address still fits: 2 + 16 + 1
// = 19.
constexpr int acpi_rsdp_option_buffer_size = 19;

bool acpi_option_is(const boot_params *bp, const char *word) {
  char value[acpi_option_buffer_size];
  const int len = static_cast<int>(strlen(word));
  // The length is compared first, so "offset" does not pass for "off" and memcmp stays within the
  // bytes that were stored.
  return cmdline_find_value_at(boot_params_cmd_line_ptr(bp), "acpi", value, sizeof(value)) == len &&
         memcmp(value, word, len) == 0;
}

// "acpi_rsdp=" when it names a root pointer, else the one recorded in
// boot_params when there is one there; 0 when neither is.
u64 srat_root_pointer(const boot_params *bp) {
  char value[acpi_rsdp_option_buffer_size] = {};
  const int len =
      cmdline_find_value_at(boot_params_cmd_line_ptr(bp), "acpi_rsdp", value, sizeof(value));
  // A longer value was cut to fit: a prefix of an address is no address.
  if (len > 0 && len < acpi_rsdp_option_buffer_size) {
    unsigned long given = 0;
    if (_kstrtoul(value, 16, &given) == 0 && given != 0) {
      if (!acpi_range_readable(bp, given, sizeof(acpi_table_rsdp))) {
        // One mistyped option must not fault the boot: say so and go on.
        char text[64];
        boot_snprintf(text, sizeof(text), "acpi_rsdp=%s is not a readable address: ignored", value);
        boot_warn(text);
      } else if (acpi_rsdp_present(given)) {
        return given;
      }
    }
  }
  // Reached when the option is absent, cut, unparsable, zero, unreadable or lacks the signature,
  // so a bad option falls back to the recorded address.
  const u64 recorded = bp->acpi_rsdp_addr;
  return recorded != 0 && acpi_range_readable(bp, recorded, sizeof(acpi_table_rsdp)) &&
                 acpi_rsdp_present(recorded)
             ? recorded
             : 0;
}

struct root_table {
  u64 address;
  u32 entry_size;
};

root_table srat_root_table(const boot_params *bp, u64 rsdp_phys) {
  const auto rsdp = phys_read<acpi_table_rsdp>(rsdp_phys);
  // "acpi=rsdt" forces the 32-bit table. Otherwise the XSDT needs revision 2 or later and room for
  // at least one entry; if it fails, the RSDT gets its turn.
  if (!acpi_option_is(bp, "rsdt") && rsdp.xsdt_physical_address != 0 && rsdp.revision > 1 &&
      acpi_table_valid(bp, rsdp.xsdt_physical_address, "XSDT",
                       sizeof(acpi_table_header) + sizeof(u64)))
    return {rsdp.xsdt_physical_address, sizeof(u64)};
  if (acpi_table_valid(bp, rsdp.rsdt_physical_address, "RSDT",
                       sizeof(acpi_table_header) + sizeof(u32)))
    return {rsdp.rsdt_physical_address, sizeof(u32)};
  return {0, 0};
}

u64 find_srat(const boot_params *bp, const root_table &root) {
  const u32 length = phys_read<acpi_table_header>(root.address).length;
  // The subtraction cannot wrap, because srat_root_table accepted a length of at least the header
  // plus one entry. An XSDT of 116 bytes with a 36-byte header holds (116 - 36) / 8 = 10 entries.
  const u32 count = (length - sizeof(acpi_table_header)) / root.entry_size;
  const u64 entries = root.address + sizeof(acpi_table_header);
  for (u32 i = 0; i < count; ++i) {
    const u64 entry = entries + static_cast<u64>(i) * root.entry_size;
    const u64 table = root.entry_size == sizeof(u64) ? phys_read<u64>(entry) : phys_read<u32>(entry);
    if (acpi_table_valid(bp, table, "SRAT", sizeof(acpi_table_srat)))
      return table;
  }
  return 0;
}

// 0 for a damaged table or one with too many ranges: placement then uses all
// memory rather than a partial picture of it.
int collect_from_srat(u64 srat) {
  const u64 end = srat + phys_read<acpi_table_header>(srat).length;
  int count = 0;
  for (u64 p = srat + sizeof(acpi_table_srat); p + sizeof(acpi_subtable_header) < end;) {
    const auto sub = phys_read<acpi_subtable_header>(p);
    // A zero length would keep p in place for ever, and a length past the end would lead the walk
    // out of the table.
    if (sub.length == 0 || p + sub.length > end)
      return 0;
    if (sub.type == acpi_srat_type_memory_affinity) {
      if (sub.length < sizeof(acpi_srat_mem_affinity))
        return 0;
      const auto ma = phys_read<acpi_srat_mem_affinity>(p);
      if (!(ma.flags & acpi_srat_mem_hot_pluggable) && ma.length != 0)
        immovable_mem_regions[count++] = {ma.base_address, ma.length};
      // Tested after each memory subtable, before the next store could pass the end of the array.
      // Exactly 2048 ranges therefore already counts as too many. Entries stored before a return
      // of 0 stay in the array but are not used, since the count governs the reads.
      if (count == static_cast<int>(immovable_mem_max))
        return 0;
    }
    p += sub.length;
  }
  return count;
}

}  // namespace

// Writes the ranges but not immovable_mem_count; the caller must store the returned count for them
// to take effect.
int acpi_collect_immovable_regions(const boot_params *bp) {
  if (acpi_option_is(bp, "off"))
    return 0;
  const u64 rsdp = srat_root_pointer(bp);
  if (rsdp == 0)
    return 0;
  const root_table root = srat_root_table(bp, rsdp);
  if (root.address == 0)
    return 0;
  const u64 srat = find_srat(bp, root);
  if (srat == 0)
    return 0;
  return collect_from_srat(srat);
}

}  // namespace orvex
