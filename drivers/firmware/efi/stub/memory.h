#pragma once
// The stub's use of firmware memory: configuration-table lookup, the memory
// map as one self-describing pool block, and pages below a ceiling.
#include <stddef.h>

#include "orvex/efi/memory_desc.h"

namespace orvex {

// One pool block: this fixed part, then buff_size bytes of descriptors that
// lie desc_size apart.
struct efi_memmap_buffer {
  u64 map_size;   // bytes the firmware last wrote
  u64 desc_size;  // as the firmware reports it
  u32 desc_ver;
  u32 pad;
  u64 map_key;
  u64 buff_size;  // capacity of the descriptor area
};
static_assert(offsetof(efi_memmap_buffer, desc_size) == 8);
static_assert(offsetof(efi_memmap_buffer, desc_ver) == 16);
static_assert(offsetof(efi_memmap_buffer, map_key) == 24);
static_assert(offsetof(efi_memmap_buffer, buff_size) == 32);
static_assert(sizeof(efi_memmap_buffer) == 40);

// Room for this many descriptors more than the probe reported: the record's
// own allocation and its installation can add descriptors.
inline constexpr u64 efi_memmap_spare_descriptors = 8;

inline u8 *efi_memmap_descriptors(efi_memmap_buffer *map) {
  return reinterpret_cast<u8 *>(map + 1);
}

// Descriptors in the map. A descriptor size smaller than the descriptor itself
// (0 included) cannot be walked, so such a map counts as empty.
inline u64 efi_memmap_entries(const efi_memmap_buffer *map) {
  if (map->desc_size < sizeof(efi_memory_desc_t))
    return 0;
  return map->map_size / map->desc_size;
}

inline efi_memory_desc_t *efi_memmap_desc(efi_memmap_buffer *map, u64 index) {
  return reinterpret_cast<efi_memory_desc_t *>(efi_memmap_descriptors(map) +
                                               index * map->desc_size);
}

// The table of the entry with this GUID (zero-extended on 32-bit firmware), or
// null; the first match wins.
void *efi_find_config_table(efi_guid_t guid);

// A fresh memory-map record in *map. With install, the record is pool of type
// EfiACPIReclaimMemory published under EFI_MEMORY_MAP_TABLE_GUID before the
// map is read (so the map shows it); on failure nothing stays allocated or
// installed.
efi_status_t efi_fetch_memory_map(efi_memmap_buffer **map, bool install);

// Pages of EfiLoaderData for size bytes, ending at or below max; *addr is set
// only on success.
efi_status_t efi_allocate_pages_below(u64 size, u64 *addr, u64 max);

// Releases what efi_allocate_pages_below gave; size 0 does nothing.
void efi_free_pages(u64 size, u64 addr);

}  // namespace orvex
