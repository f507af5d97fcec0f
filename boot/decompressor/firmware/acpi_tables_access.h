#pragma once
// Checks applied to the ACPI tables before they are walked: a root pointer or
// table that fails them is treated like one that is absent. Only the root
// pointer scan verifies checksums; tables reached from a root pointer are
// taken as the firmware wrote them, bounded by their signature and length.
#include "orvex/boot_params.h"

namespace orvex {

// Longest table the decompressor will walk; real RSDTs, XSDTs
// and SRATs are far smaller, and every byte read must be identity-mapped.
inline constexpr u32 acpi_table_max_length = 0x10'0000;

// Whether [phys, phys + size) can be read: below the processor's physical
// address limit and, when the record carries an e820 table, inside its
// entries (of any type) or below 1 MiB, where the BIOS areas lie.
bool acpi_range_readable(const boot_params *bp, u64 phys, u64 size);

// The 8-bit sum of length bytes at phys is 0.
bool acpi_checksum_ok(u64 phys, u32 length);
// "RSD PTR ": a root pointer someone named (the loader, the command line).
bool acpi_rsdp_present(u64 phys);
// A scan candidate: "RSD PTR ", the 20-byte sum and, from revision 2 on, the
// 36-byte sum.
bool acpi_rsdp_valid(u64 phys);
// Readable (header and length), the 4-byte signature and a length between
// the header's and the cap.
bool acpi_table_valid(const boot_params *bp, u64 phys, const char *signature, u32 min_length);

}  // namespace orvex
