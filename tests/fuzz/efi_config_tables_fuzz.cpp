// The configuration-table lookups of both roads. The decompressor's: from
// boot_params.efi_info through a system table (either width), perhaps
// redirected by a SETUP_EFI node, to the vendor table of a GUID, over fake
// physical memory the input fills. The stub's: a GUID among the stand-in
// firmware's tables. Each answer must be that of the first entry with the
// GUID, or none, and no read may leave the modelled memory unnoticed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/decompressor/firmware/efi_info_tables.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/boot_params.h"
#include "orvex/efi/system_table.h"
#include "orvex/errno.h"
#include "tests/support/fake_efi.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fuzz_input.h"

using namespace orvex;
using test::fuzz_check;

namespace {

constexpr u64 systab_phys = 0x10'0000;
constexpr u64 tables_phys = 0x10'1000;
constexpr u64 node_phys = 0x10'3000;  // a gap after the entries: reading past them faults
constexpr u64 page = 0x1000;

struct header {
  u8 flags;  // bit 0: 32-bit firmware; bit 1: a SETUP_EFI node; bit 2: no signature; bit 3: the stub's lookup
  u8 count;  // entries the system table claims (the stub: entries installed)
  u8 wanted; // which entry's GUID is looked for (past the entries: the input's last 16 bytes)
  u8 unused;
};

// The first entry of `count` entries at `table` with the GUID, as the table's
// definition reads: each entry a GUID then the vendor table's address.
template <typename Entry>
u64 first_with(const test::fake_phys_mem &mem, u64 table, u32 count, const u8 *guid) {
  for (u32 i = 0; i < count; ++i) {
    Entry e;
    std::memcpy(&e, mem.translate(table + u64{i} * sizeof(Entry), sizeof(Entry)), sizeof(Entry));
    if (std::memcmp(&e.guid, guid, 16) == 0)
      return e.table;
  }
  return 0;
}

void decompressor_lookup(const header &h, const uint8_t *data, size_t size) {
  test::fake_phys_mem mem;
  u8 *systab = mem.add(systab_phys, page);
  u8 *tables = mem.add(tables_phys, page);
  u8 *node = mem.add(node_phys, page);
  const bool is32 = h.flags & 1;
  std::memcpy(tables, data, std::min<size_t>(size, page));

  boot_params bp{};
  if (!(h.flags & 4))
    bp.efi_info.efi_loader_signature = is32 ? efi_loader_signature_32 : efi_loader_signature_64;
  efi_info_set_systab(&bp.efi_info, systab_phys);
  if (is32) {
    auto *st = reinterpret_cast<efi_system_table_32_t *>(systab);
    st->nr_tables = h.count;
    st->tables = static_cast<u32>(tables_phys);
  } else {
    auto *st = reinterpret_cast<efi_system_table_64_t *>(systab);
    st->nr_tables = h.count;
    st->tables = tables_phys;
  }
  // A node whose tables address lands somewhere in the entry page (or 0).
  u64 redirected = 0;
  if (h.flags & 2) {
    const setup_data sd{0, SETUP_EFI, sizeof(efi_setup_data)};
    std::memcpy(node, &sd, sizeof(sd));
    redirected = size > 0 ? tables_phys + data[0] % 64 * 8 : 0;
    efi_setup_data esd{};
    esd.tables = redirected;
    std::memcpy(node + sizeof(setup_data), &esd, sizeof(esd));
    bp.hdr.setup_data = node_phys;
  }

  u64 table = 0;
  u32 count = 0;
  const int located = efi_config_table_location(&bp, &table, &count);
  if (h.flags & 4) {
    fuzz_check(located == -err::inval);
    return;
  }
  fuzz_check(located == 0 && count == h.count);
  fuzz_check(table == (!is32 && redirected != 0 ? redirected : tables_phys));

  u8 guid[16] = {};
  const size_t entry_size = is32 ? sizeof(efi_config_table_32_t) : sizeof(efi_config_table_64_t);
  if (h.wanted < count && table + (h.wanted + 1) * entry_size <= tables_phys + page)
    std::memcpy(guid, mem.translate(table + h.wanted * entry_size, 16), 16);
  else if (size >= 16)
    std::memcpy(guid, data + size - 16, 16);
  u64 low, high;
  std::memcpy(&low, guid, 8);
  std::memcpy(&high, guid + 8, 8);

  u64 found = 0, expected = 0;
  bool fault = false, expected_fault = false;
  try {
    found = efi_find_table_by_guid(&bp, table, count, low, high);
  } catch (const test::fake_phys_mem_fault &) {
    fault = true;
  }
  try {
    expected = is32 ? first_with<efi_config_table_32_t>(mem, table, count, guid)
                    : first_with<efi_config_table_64_t>(mem, table, count, guid);
  } catch (const test::fake_phys_mem_fault &) {
    expected_fault = true;
  }
  // A fault only where the entries run out of memory before a match.
  fuzz_check(fault == expected_fault);
  if (!fault)
    fuzz_check(found == expected);
}

void stub_lookup(const header &h, const uint8_t *data, size_t size) {
  const bool is32 = h.flags & 1;
  test::fake_efi fw(test::fake_efi_config{
      .width = is32 ? test::fake_efi_width::ia32 : test::fake_efi_width::x64, .low_size = 64 << 10, .high_size = 0});
  // Entries of 20 bytes from the input: a GUID and a 32-bit table address.
  const size_t entries = std::min<size_t>(h.count % 16, size / 20);
  for (size_t i = 0; i < entries; ++i) {
    efi_guid_t guid;
    u32 address;
    std::memcpy(&guid, data + i * 20, 16);
    std::memcpy(&address, data + i * 20 + 16, 4);
    fw.add_config_table(guid, address);
  }
  efi_guid_t wanted{};
  if (h.wanted < entries)
    std::memcpy(&wanted, data + h.wanted * 20, 16);
  else if (size >= 16)
    std::memcpy(&wanted, data + size - 16, 16);

  u64 expected = 0;
  for (const auto &e : fw.config_tables()) {
    if (std::memcmp(&e.guid, &wanted, 16) == 0) {
      expected = e.table;
      break;
    }
  }
  void *found = reinterpret_cast<void *>(1);
  fw.run([&] { found = efi_find_config_table(wanted); });
  fuzz_check(reinterpret_cast<uintptr_t>(found) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  header h;
  if (!test::fuzz_take_header(data, size, &h) || size > page)
    return 0;
  if (h.flags & 8)
    stub_lookup(h, data, size);
  else
    decompressor_lookup(h, data, size);
  return 0;
}
