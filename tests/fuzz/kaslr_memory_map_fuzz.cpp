// The address choice's memory walk over random e820 tables, firmware memory
// maps and setup_data lists. Whatever the maps say, every recorded slot must
// be 2 MiB aligned, at or above the minimum, end below the limit, and the
// slot total must be the sum of the stored runs.
#include <algorithm>
#include <cstring>

#include "boot/decompressor/kaslr/kaslr.h"
#include "orvex/boot_params.h"
#include "orvex/efi/memory_desc.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fuzz_input.h"

namespace {

using namespace orvex;

constexpr u64 map_phys = 0x10'0000;
constexpr u64 map_size = 0x1'0000;
constexpr u64 nodes_phys = 0x20'0000;
constexpr u64 nodes_size = 0x1000;

struct header {
  u8 use_efi;
  u8 desc_size;
  u8 e820_entries;
  u8 needed_slots;
  u32 map_bytes;
  u64 minimum;
  u64 node_head;
};

void reset() {
  kaslr_reset();
  phys_mem_limit = kaslr_phys_limit_4level;
  immovable_mem_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  header h;
  if (!test::fuzz_take_header(data, size, &h))
    return 0;

  test::halt_throws();
  test::fake_phys_mem mem;
  u8 *map = mem.add(map_phys, map_size);
  u8 *nodes = mem.add(nodes_phys, nodes_size);
  boot_params bp{};
  boot_params_ptr = &bp;

  // The input fills the e820 table, then the firmware map, then the nodes.
  const size_t e820_bytes = std::min(size, sizeof(bp.e820_table));
  std::memcpy(bp.e820_table, data, e820_bytes);
  bp.e820_entries = h.e820_entries;
  data += e820_bytes;
  size -= e820_bytes;
  const size_t map_copy = std::min<size_t>(size, map_size);
  std::memcpy(map, data, map_copy);
  data += map_copy;
  size -= map_copy;
  std::memcpy(nodes, data, std::min<size_t>(size, nodes_size));

  if (h.use_efi & 1) {
    bp.efi_info.efi_loader_signature = (h.use_efi & 2) ? efi_loader_signature_32 : efi_loader_signature_64;
    bp.efi_info.efi_memdesc_size = h.desc_size;
    bp.efi_info.efi_memmap_size = h.map_bytes % (map_size + 1);
    efi_info_set_memmap(&bp.efi_info, map_phys);
  }
  // Nodes are read only when the head points into the modelled page.
  bp.hdr.setup_data = (h.use_efi & 4) ? nodes_phys + (h.node_head % nodes_size) : 0;
  reset();
  gb_pages_reserved = (h.use_efi & 8) ? (h.map_bytes & 0xf) : 0;
  const u64 needed = (1 + h.needed_slots) * kaslr_slot_align;
  const u64 minimum = h.minimum & ~(kaslr_slot_align - 1);
  try {
    kaslr_walk_memory_map(&bp, minimum, needed);
  } catch (const test::fake_phys_mem_fault &) {
    // A descriptor or node outside the modelled memory.
    boot_params_ptr = nullptr;
    return 0;
  }
  if (kaslr_slot_run_count > kaslr_max_slot_runs)
    __builtin_trap();
  u64 total = 0;
  for (u32 i = 0; i < kaslr_slot_run_count; ++i) {
    const kaslr_slot_run &run = kaslr_slot_runs[i];
    if (run.num == 0 || run.addr % kaslr_slot_align != 0 || run.addr < minimum)
      __builtin_trap();
    const u64 last = run.addr + (run.num - 1) * kaslr_slot_align;
    if (last < run.addr || last + needed > phys_mem_limit || last + needed < last)
      __builtin_trap();
    total += run.num;
  }
  if (total != slot_total)
    __builtin_trap();
  boot_params_ptr = nullptr;
  return 0;
}
