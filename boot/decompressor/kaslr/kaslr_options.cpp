// The options that steer the address choice: "memmap=", "mem=", "hugepagesz="
// and "hugepages=", read from a private copy of the command line.
#include "boot/common/boot_heap.h"
#include "boot/common/cmdline_walk.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "boot/lib/args.h"
#include "boot/lib/number.h"
#include "boot/lib/string.h"

namespace orvex {

namespace {

constexpr char exactmap[] = "exactmap";

// One "memmap=" entry. Returns false when the rest of the value is not to be
// read (nothing parsable, or no room left for a region).
bool memmap_entry(char *entry) {
  // The user's own map replaces the firmware's in the kernel proper; for the
  // placement it says nothing, and the entries after it still count.
  if (strncmp(entry, exactmap, sizeof(exactmap) - 1) == 0)
    return true;

  char *p;
  const u64 size = memparse(entry, &p);
  if (p == entry)
    return false;

  switch (*p) {
    case '#':
    case '$':
    case '!': {
      // Reserved memory, also when it starts at 0: a limit would place the
      // kernel proper inside the very range the user set aside.
      const u64 start = memparse(p + 1, nullptr);
      if (memmap_region_count >= kaslr_max_memmap_regions) {
        memmap_overflow = 1;
        return false;
      }
      avoid_regions[avoid_memmap_first + memmap_region_count++] = {start, size};
      return true;
    }
    case '@':
      return true;  // usable memory: nothing to avoid
    default:
      if (size != 0 && size < phys_mem_limit)
        phys_mem_limit = size;
      return true;
  }
}

void memmap_value(char *value) {
  // A region beyond the fourth cannot be stored, and placing the kernel
  // proper over it would be worse than not randomising at all.
  if (memmap_region_count >= kaslr_max_memmap_regions) {
    memmap_overflow = 1;
    return;
  }
  while (value != nullptr) {
    char *comma = strchr(value, ',');
    if (comma != nullptr)
      *comma = '\0';
    if (!memmap_entry(value))
      return;
    value = comma != nullptr ? comma + 1 : nullptr;
    if (value != nullptr && memmap_region_count >= kaslr_max_memmap_regions) {
      memmap_overflow = 1;
      return;
    }
  }
}

void hugepages_option(const char *param, const char *value) {
  if (value == nullptr)
    return;
  if (strcmp(param, "hugepagesz") == 0) {
    if (memparse(value, nullptr) == kaslr_gb_page) {
      if (gb_pagesize_selected)
        boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
      gb_pagesize_selected = 1;
    } else {
      gb_pagesize_selected = 0;
    }
  } else if (strcmp(param, "hugepages") == 0 && gb_pagesize_selected) {
    gb_pages_reserved = parse_u64_prefix(value, nullptr, 0);
  }
}

void mem_option(const char *value) {
  if (value == nullptr || strcmp(value, "nopentium") == 0)
    return;
  // 0 (or no number at all) is no limit; the kernel proper ignores it too,
  // and the options after it must still be read.
  const u64 limit = memparse(value, nullptr);
  if (limit != 0 && limit < phys_mem_limit)
    phys_mem_limit = limit;
}

}  // namespace

void kaslr_scan_options(u64 cmdline) {
  const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline));
  const size_t len = strnlen(text, kaslr_cmdline_max);
  char *copy = static_cast<char *>(boot_heap_alloc(static_cast<s32>(len + 1)));
  if (copy == nullptr)
    boot_fatal("Failed to allocate space for tmp_cmdline");
  memcpy(copy, text, len);
  copy[len] = '\0';

  cmdline_walk(copy, [](char *param, char *value) {
    if (strcmp(param, "memmap") == 0) {
      if (value != nullptr)
        memmap_value(value);
    } else if (strstr(param, "hugepages") != nullptr) {
      hugepages_option(param, value);
    } else if (strcmp(param, "mem") == 0) {
      mem_option(value);
    }
  });
  boot_heap_free(copy);
}

}  // namespace orvex
