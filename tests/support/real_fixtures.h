#pragma once
// Readers of the real-machine fixtures in tests/fixtures/qemu (ACPI tables,
// e820 and firmware memory maps, CPUID answers captured from QEMU and its
// firmware; that folder's README says how). A file that cannot be read or
// parsed throws std::runtime_error, which fails the test that asked for it.
#include <string>
#include <vector>

#include "orvex/boot_params.h"
#include "orvex/efi/memory_desc.h"
#include "orvex/x86_insn.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_phys_mem.h"

namespace orvex::test {

// Bytes that stood at a physical address.
struct memory_blob {
  u64 addr;
  std::vector<u8> bytes;
};
std::vector<memory_blob> load_memory_blobs(const std::string &name);
// Writes each blob into mem, backing it first where nothing backs it yet.
void place_blobs(fake_phys_mem &mem, const std::vector<memory_blob> &blobs);

std::vector<boot_e820_entry> load_e820(const std::string &name);

struct firmware_memory_map {
  u32 desc_size;
  u32 desc_version;
  std::vector<efi_memory_desc_t> descs;
  // The descriptors laid out desc_size apart, as the firmware hands them over.
  std::vector<u8> bytes() const;
};
firmware_memory_map load_memory_map(const std::string &name);

struct cpuid_answer {
  u32 leaf;
  u32 subleaf;
  cpuid_regs regs;
};
std::vector<cpuid_answer> load_cpuid(const std::string &name);
// Scripts the fake processor with a capture: leaves captured at several
// subleaves answer per subleaf, the others answer every subleaf alike.
void script_cpuid(fake_cpu_state &cpu, const std::vector<cpuid_answer> &answers);

}  // namespace orvex::test
