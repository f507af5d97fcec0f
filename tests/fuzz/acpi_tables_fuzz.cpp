// The ACPI readers over damaged firmware memory: the root-pointer scan of the
// BIOS areas, and the walk from a root pointer through RSDT or XSDT to the
// SRAT. The input is laid over the tables; with its first byte's low bit set
// the signatures and pointers are put in place so that the walk reaches the
// subtables, and the checksums repaired, which the root-pointer scan needs.
// With bit 4 the record carries an e820 table naming exactly the modelled
// memory: then no reader may touch anything at or above 1 MiB outside it.
// With bit 5 the command line names acpi_rsdp= with the address in the area's
// bytes at option_offset (a loader's or a user's typo, anywhere at all).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "orvex/acpi_tables.h"
#include "orvex/boot_params.h"
#include "tests/support/acpi_table_builder.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/fake_phys_mem.h"

namespace {

using namespace orvex;

constexpr u64 rsdp_phys = 0xE'0000;
constexpr u64 rsdt_phys = 0xE'1000;
constexpr u64 xsdt_phys = 0xE'2000;
constexpr u64 srat_phys = 0xE'3000;
constexpr u64 area_end = 0x10'0000;
constexpr u64 model_end = area_end + 0x1000;
constexpr u64 option_offset = 0xff8;  // just below the RSDT
constexpr u64 low_memory_end = 0x10'0000;

void repair(test::fake_phys_mem &mem, test::acpi_table_builder &acpi, u64 phys) {
  auto *h = mem.at<acpi_table_header>(phys);
  if (h->length >= sizeof(acpi_table_header) && h->length <= area_end - phys)
    acpi.fix_checksum(phys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  test::halt_throws();
  test::fake_phys_mem mem;
  // The BIOS data area (no extended data area is named) and the BIOS area the
  // scan covers, with a page after it for a pointer in its last step.
  mem.add(0, 0x1000);
  u8 *area = mem.add(rsdp_phys, area_end - rsdp_phys + 0x1000);
  const u8 flags = data[0];
  ++data;
  --size;

  // The tables area takes the input as it comes; the fixed pointers then
  // aim into it.
  std::memcpy(area, data, std::min<size_t>(size, area_end - rsdp_phys));
  test::acpi_table_builder acpi(mem);
  auto *rsdp = mem.at<acpi_table_rsdp>(rsdp_phys);
  if (flags & 1) {
    std::memcpy(rsdp->signature, "RSD PTR ", 8);
    rsdp->rsdt_physical_address = static_cast<u32>(rsdt_phys);
    rsdp->xsdt_physical_address = xsdt_phys;
    std::memcpy(mem.at<acpi_table_header>(rsdt_phys)->signature, "RSDT", 4);
    std::memcpy(mem.at<acpi_table_header>(xsdt_phys)->signature, "XSDT", 4);
    std::memcpy(mem.at<acpi_table_header>(srat_phys)->signature, "SRAT", 4);
    if (flags & 2) {
      const u32 srat32 = static_cast<u32>(srat_phys);
      std::memcpy(area + (rsdt_phys - rsdp_phys) + sizeof(acpi_table_header), &srat32, sizeof(srat32));
      std::memcpy(area + (xsdt_phys - rsdp_phys) + sizeof(acpi_table_header), &srat_phys, sizeof(srat_phys));
    }
    repair(mem, acpi, srat_phys);
    repair(mem, acpi, rsdt_phys);
    repair(mem, acpi, xsdt_phys);
    test::acpi_table_builder::fix_rsdp(rsdp);
  }

  boot_params bp{};
  boot_params_ptr = &bp;
  bp.acpi_rsdp_addr = (flags & 4) ? rsdp_phys : 0;
  std::string cmdline = (flags & 8) ? "acpi=rsdt" : "quiet";
  if (flags & 0x20) {
    u64 given;
    std::memcpy(&given, area + option_offset, sizeof(given));
    char option[40];
    std::snprintf(option, sizeof(option), " acpi_rsdp=%" PRIx64, given);
    cmdline += option;
  }
  boot_params_set_cmd_line_ptr(&bp, reinterpret_cast<u64>(cmdline.c_str()));
  const bool mapped = flags & 0x10;
  if (mapped) {
    bp.e820_table[0] = {0, 0x1000, E820_TYPE_RAM};
    bp.e820_table[1] = {rsdp_phys, model_end - rsdp_phys, E820_TYPE_RESERVED};
    bp.e820_entries = 2;
  }
  try {
    const u64 found = acpi_find_rsdp(&bp);
    if (found != 0 && found != bp.acpi_rsdp_addr && found % 16 != 0)
      __builtin_trap();  // the scan only takes 16-byte steps
    const int count = acpi_collect_immovable_regions(&bp);
    if (count < 0 || count >= static_cast<int>(immovable_mem_max))
      __builtin_trap();
  } catch (const test::fake_phys_mem_fault &fault) {
    // A table pointing outside the modelled memory: the machine would map it
    // when it lies in low memory; beyond that only what the e820 table names
    // may be read.
    if (mapped && fault.address >= low_memory_end)
      __builtin_trap();
  }
  boot_params_ptr = nullptr;
  return 0;
}
