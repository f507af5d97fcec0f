// The UEFI stub's conversion of the firmware memory map into the e820 table
// and its extension node. The input is a header, then descriptors. Whatever
// the map holds, the conversion writes no byte past the table and the
// extension it was given, and on success the entries account for every page
// of every known descriptor, each with its e820 type, with nothing left that
// should have merged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/firmware/efi/stub/exit_boot.h"
#include "drivers/firmware/efi/stub/options.h"
#include "boot/decompressor/console/vga_console.h"
#include "orvex/boot_params.h"
#include "orvex/efi/memory_desc.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fuzz_input.h"

using namespace orvex;
using test::fuzz_check;

namespace {

// Unaccepted memory with no table to record it, on a processor that cannot
// accept it, stops the road (through the decompressor's fatal stop).
struct halted {};

struct header {
  u8 desc_size_extra;   // the descriptor size is 40 plus this, modulo 64
  u8 flags;             // bit 0 nosoftreserve, bit 1 an earlier setup_data node
  u16 extension_slots;  // entries the extension has room for
};

constexpr size_t max_descriptors = 400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  header h;
  if (!test::fuzz_take_header(data, size, &h))
    return 0;
  const u32 desc_size = sizeof(efi_memory_desc_t) + h.desc_size_extra % 64;
  const size_t count = size / desc_size;
  if (count > max_descriptors)
    return 0;
  // The map exactly as long as its descriptors, so a read past it is caught.
  std::vector<u8> map(data, data + count * desc_size);

  // The fatal stop has no screen and no serial port here; its halt ends the run.
  vga_cols = 0;
  vga_lines = 0;
  test::fake_cpu().on_halt = [] { throw halted{}; };

  static boot_params bp;
  std::memset(&bp, 0, sizeof(bp));
  efi_info_set_memmap(&bp.efi_info, reinterpret_cast<uintptr_t>(map.data()));
  bp.efi_info.efi_memmap_size = static_cast<u32>(map.size());
  bp.efi_info.efi_memdesc_size = desc_size;
  setup_data earlier{};
  if (h.flags & 2)
    bp.hdr.setup_data = reinterpret_cast<uintptr_t>(&earlier);
  efi_opt_nosoftreserve = h.flags & 1;

  const u64 extension_size =
      h.extension_slots == 0 ? 0 : sizeof(setup_data) + (h.extension_slots % 512) * sizeof(boot_e820_entry);
  std::vector<u8> extension(extension_size);
  auto *node = extension_size == 0 ? nullptr : reinterpret_cast<setup_data *>(extension.data());

  efi_status_t status;
  try {
    status = efi_convert_memmap_to_e820(&bp, node, extension_size);
  } catch (const halted &) {
    efi_opt_nosoftreserve = 0;
    return 0;
  }
  efi_opt_nosoftreserve = 0;
  fuzz_check(status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL);
  if (status != EFI_SUCCESS)
    return 0;

  // The entries in order: the table, then the extension when it was linked.
  fuzz_check(bp.e820_entries <= boot_e820_max_entries);
  std::vector<boot_e820_entry> entries(bp.e820_table, bp.e820_table + bp.e820_entries);
  const u64 linked = (h.flags & 2) ? earlier.next : bp.hdr.setup_data;
  if (linked != 0) {
    fuzz_check(node != nullptr && linked == reinterpret_cast<uintptr_t>(node));
    fuzz_check(bp.e820_entries == boot_e820_max_entries);
    fuzz_check(node->type == SETUP_E820_EXT && node->next == 0 && node->len % sizeof(boot_e820_entry) == 0);
    fuzz_check(node->len > 0 && sizeof(setup_data) + node->len <= extension_size);
    const auto *more = reinterpret_cast<const boot_e820_entry *>(node->data);
    entries.insert(entries.end(), more, more + node->len / sizeof(boot_e820_entry));
  }

  // Sizes grow by whole descriptors, so their sum (wrapping as the
  // conversion's own additions do) is that of the known descriptors.
  u64 described = 0;
  for (size_t i = 0; i < count; ++i) {
    efi_memory_desc_t d;
    std::memcpy(&d, map.data() + i * desc_size, sizeof(d));
    if (d.type <= EfiUnacceptedMemoryType)
      described += d.num_pages * EFI_PAGE_SIZE;
  }
  u64 converted = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    converted += entries[i].size;
    fuzz_check(entries[i].type != 0);
    if (i > 0)
      fuzz_check(!(entries[i].type == entries[i - 1].type && entries[i - 1].addr + entries[i - 1].size == entries[i].addr));
  }
  fuzz_check(converted == described);
  return 0;
}
