/*
 * Walks the EFI configuration table reached through boot_params, in its 32-bit or 64-bit form,
 * either to report its entries or to look up one GUID. Both public functions share
 * for_each_efi_table, which checks signatures and address ranges before it hands entries to a
 * callback. A failed check ends the walk quietly, so a report emits no table lines and a lookup
 * returns 0. The report also follows the unaccepted-memory entry to the table behind it.
 */
#include "kernel/efi_tables_report.h"

#include "kernel/early_setup.h"
#include "kernel/klib.h"
#include "kernel/report.h"
#include "kernel/unaccepted_report.h"
#include "orvex/efi/system_table.h"

namespace orvex::kernel {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr u32 guid_text_size = 37;  // 36 characters and the NUL

// Only the identity-mapped low 4 GiB can be read here.
bool readable(u64 address, u64 size) {
  // Subtracting from the limit avoids a sum that could wrap: address 0xFFFFF000 allows a size up
  // to 0x1000. The address test must come first, or the subtraction itself could wrap.
  return address != 0 && address < identity_low_limit && size <= identity_low_limit - address;
}

// Writes exactly the given number of digits, highest first and without a NUL, and returns the next
// free place so calls chain. The value 0x2f with 4 digits gives 002f.
char *put_hex(char *out, u64 value, u32 digits) {
  for (u32 i = digits; i-- > 0;) {
    *out++ = hex_digits[(value >> (4 * i)) & 0xF];
  }
  return out;
}

// aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee
void guid_text(const efi_guid_t &g, char (&text)[guid_text_size]) {
  char *p = text;
  // The first three fields print as integers, highest digit first, while data4 prints in byte
  // order.
  p = put_hex(p, g.data1, 8);
  *p++ = '-';
  p = put_hex(p, g.data2, 4);
  *p++ = '-';
  p = put_hex(p, g.data3, 4);
  *p++ = '-';
  p = put_hex(p, g.data4[0], 2);
  p = put_hex(p, g.data4[1], 2);
  *p++ = '-';
  for (u32 i = 2; i < 8; ++i) p = put_hex(p, g.data4[i], 2);
  *p = 0;
}

void report_table(u32 index, const efi_guid_t &guid, u64 address) {
  char text[guid_text_size];
  guid_text(guid, text);
  report_line line;
  report_begin_indexed(&line, "efi.table", index);
  report_text(&line, "guid", text);
  report_hex(&line, "addr", address);
  report_emit(&line, report_serial);
}

bool same_guid(const efi_guid_t &a, const efi_guid_t &b) {
  const auto *x = reinterpret_cast<const u8 *>(&a);
  const auto *y = reinterpret_cast<const u8 *>(&b);
  for (u32 i = 0; i < sizeof(efi_guid_t); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The first 24 bytes say how long the bitmap is; all of it must be readable.
void report_unaccepted(u64 address) {
  if (!readable(address, sizeof(efi_unaccepted_memory))) return;
  const auto *t = reinterpret_cast<const efi_unaccepted_memory *>(address);
  // The first check put the address below 4 GiB, so this sum cannot wrap.
  if (!readable(address + sizeof(efi_unaccepted_memory), t->size)) return;
  report_unaccepted_table(t, report_serial);
}

// Calls fn(index, guid, address) for each table the record's system table
// lists, when the kernel proper can read them.
template <typename F>
void for_each_efi_table(const boot_params *bp, F &&fn) {
  const efi_info &efi = bp->efi_info;
  // The loader signature picks the structure layouts for the whole walk; an unknown one means no
  // walk.
  const bool is64 = efi.efi_loader_signature == efi_loader_signature_64;
  if (!is64 && efi.efi_loader_signature != efi_loader_signature_32) return;
  const u64 systab = u64_from_halves(efi.efi_systab, efi.efi_systab_hi);
  if (!readable(systab, is64 ? sizeof(efi_system_table_64_t) : sizeof(efi_system_table_32_t))) return;

  u64 count;
  u64 tables;
  if (is64) {
    const auto *st = reinterpret_cast<const efi_system_table_64_t *>(systab);
    if (st->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE) return;
    count = st->nr_tables;
    tables = st->tables;
  } else {
    const auto *st = reinterpret_cast<const efi_system_table_32_t *>(systab);
    if (st->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE) return;
    count = st->nr_tables;
    tables = st->tables;
  }
  // The cut comes before the multiplication, so the range check covers just the entries the loop
  // reads. Entries past the cap are neither reported nor found.
  if (count > efi_tables_report_max) count = efi_tables_report_max;
  const u64 entry_size = is64 ? sizeof(efi_config_table_64_t) : sizeof(efi_config_table_32_t);
  if (!readable(tables, count * entry_size)) return;

  for (u32 i = 0; i < count; ++i) {
    efi_guid_t guid;
    u64 address;
    if (is64) {
      efi_config_table_64_t entry;
      // Copying the entry out puts no alignment demand on the array's address, which comes from
      // the system table.
      kmemcpy(&entry, reinterpret_cast<const u8 *>(tables) + i * entry_size, sizeof(entry));
      guid = entry.guid;
      address = entry.table;
    } else {
      efi_config_table_32_t entry;
      kmemcpy(&entry, reinterpret_cast<const u8 *>(tables) + i * entry_size, sizeof(entry));
      guid = entry.guid;
      address = entry.table;
    }
    fn(i, guid, address);
  }
}

}  // namespace

void report_efi_tables(const boot_params *bp) {
  for_each_efi_table(bp, [](u32 index, const efi_guid_t &guid, u64 address) {
    report_table(index, guid, address);
    if (same_guid(guid, ORVEX_EFI_UNACCEPTED_TABLE_GUID)) report_unaccepted(address);
  });
}

// The first match with a nonzero address wins, and later duplicates are ignored although the walk
// runs on to the end.
u64 find_efi_table(const boot_params *bp, const efi_guid_t &guid) {
  u64 found = 0;
  for_each_efi_table(bp, [&](u32, const efi_guid_t &g, u64 address) {
    if (found == 0 && same_guid(g, guid)) found = address;
  });
  return found;
}

}  // namespace orvex::kernel
