/*
 * Fills fake physical memory with tables whose byte sums come out right, so that a test can then
 * break one thing at a time. The RSDT, XSDT and SRAT builders only assemble a body and pass it to
 * table, which writes the header and checksum; the root pointer has its own path. A test that
 * edits a finished table and still wants it accepted calls the matching fix function afterwards.
 */
#pragma once
// Builds ACPI tables (root pointer, RSDT, XSDT, SRAT) in fake physical memory
// with correct checksums, for tests to damage as they need. Header-only.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "orvex/acpi_tables.h"
#include "tests/support/fake_phys_mem.h"

namespace orvex::test {

// Adds modulo 256; a table is valid when the sum over its whole length, checksum byte included, is
// 0.
inline u8 acpi_sum(const u8 *bytes, size_t length) {
  u8 sum = 0;
  for (size_t i = 0; i < length; ++i)
    sum += bytes[i];
  return sum;
}

class acpi_table_builder {
 public:
  explicit acpi_table_builder(fake_phys_mem &mem) : mem_(mem) {}

  // A root pointer at phys; revision 2 and later carry the XSDT address and
  // the extended checksum.
  acpi_table_rsdp *rsdp(u64 phys, u8 revision, u32 rsdt, u64 xsdt) {
    auto *r = mem_.at<acpi_table_rsdp>(phys);
    std::memset(r, 0, sizeof(*r));
    std::memcpy(r->signature, "RSD PTR ", 8);
    std::memcpy(r->oem_id, "ORVEX ", 6);
    r->revision = revision;
    r->rsdt_physical_address = rsdt;
    // Length, XSDT address and extended checksum are written for any revision, so a test can give
    // revision 0 and still find them filled in.
    r->length = sizeof(*r);
    r->xsdt_physical_address = xsdt;
    fix_rsdp(r);
    return r;
  }
  // The first checksum must be final before the second is computed, since the 36 bytes include the
  // first 20. Each field is zeroed before its sum so that an old value does not count.
  static void fix_rsdp(acpi_table_rsdp *r) {
    auto *bytes = reinterpret_cast<u8 *>(r);
    r->checksum = 0;
    r->checksum = static_cast<u8>(-acpi_sum(bytes, 20));
    r->extended_checksum = 0;
    r->extended_checksum = static_cast<u8>(-acpi_sum(bytes, 36));
  }

  // A table with the header's signature, its length and checksum over body.
  acpi_table_header *table(u64 phys, const char (&signature)[5], const std::vector<u8> &body) {
    auto *h = mem_.at<acpi_table_header>(phys);
    std::memset(h, 0, sizeof(*h));
    std::memcpy(h->signature, signature, 4);
    h->length = static_cast<u32>(sizeof(*h) + body.size());
    h->revision = 1;
    if (!body.empty())
      std::memcpy(mem_.translate(phys + sizeof(*h), body.size()), body.data(), body.size());
    fix_checksum(phys);
    return h;
  }
  // Trusts the length in the header, so a test that changes the length gets a checksum over the
  // new range.
  void fix_checksum(u64 phys) {
    auto *h = mem_.at<acpi_table_header>(phys);
    h->checksum = 0;
    h->checksum = static_cast<u8>(-acpi_sum(mem_.translate(phys, h->length), h->length));
  }

  acpi_table_header *rsdt(u64 phys, std::initializer_list<u32> entries) {
    std::vector<u8> body(entries.size() * 4);
    if (!body.empty())
      std::memcpy(body.data(), std::data(entries), body.size());
    return table(phys, "RSDT", body);
  }
  acpi_table_header *xsdt(u64 phys, std::initializer_list<u64> entries) {
    std::vector<u8> body(entries.size() * 8);
    if (!body.empty())
      std::memcpy(body.data(), std::data(entries), body.size());
    return table(phys, "XSDT", body);
  }

  // SRAT subtables, appended in order.
  static void mem_affinity(std::vector<u8> &subtables, u64 base, u64 length, u32 flags) {
    acpi_srat_mem_affinity ma{};
    ma.header = {acpi_srat_type_memory_affinity, sizeof(ma)};
    ma.base_address = base;
    ma.length = length;
    ma.flags = flags;
    const auto *bytes = reinterpret_cast<const u8 *>(&ma);
    subtables.insert(subtables.end(), bytes, bytes + sizeof(ma));
  }
  // The length byte is stored as given, even when it is too small. A length of 8 appends 2 + 6
  // bytes; 0 or 1 still appends the two header bytes, giving a malformed entry.
  static void other_subtable(std::vector<u8> &subtables, u8 type, u8 length) {
    subtables.push_back(type);
    subtables.push_back(length);
    subtables.insert(subtables.end(), length >= 2 ? length - 2 : 0, 0);
  }
  acpi_table_header *srat(u64 phys, const std::vector<u8> &subtables) {
    // The fixed SRAT fields between the common header and the first subtable, zero except for the
    // revision's low byte.
    std::vector<u8> body(sizeof(acpi_table_srat) - sizeof(acpi_table_header), 0);
    body[0] = 1;  // table_revision
    body.insert(body.end(), subtables.begin(), subtables.end());
    return table(phys, "SRAT", body);
  }

 private:
  fake_phys_mem &mem_;
};

}  // namespace orvex::test
