#pragma once
// Shared set-up of the address-choice tests: fresh choice state, a boot heap,
// a console that captures warnings, a scripted processor and fake physical
// memory for setup_data nodes and firmware maps.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "boot/common/boot_heap.h"
#include "boot/common/cpu_features.h"
#include "boot/common/pgtable.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "orvex/boot_params.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/carried_kernel.h"
#include "tests/support/fake_phys_mem.h"

namespace orvex::test {

inline constexpr u64 mib = 1ull << 20;
inline constexpr u64 gib = 1ull << 30;

// What the decompression asks for at the output for the carried kernel proper.
inline constexpr u64 carried_needed = carried_kernel_area;

inline void kaslr_reset_state() {
  kaslr_reset();
  phys_mem_limit = kaslr_phys_limit_4level;
  immovable_mem_reset();
  pgtable_l5_enabled = 0;
  boot_heap_reset();
  boot_heap_set_bounds();
  cpu_features_reset();
}

// CPUID 1 reporting RDRAND (and TSC when asked); the fake fails RDRAND
// unless values are queued.
inline void fake_cpu_with(bool rdrand, bool tsc) {
  cpuid_regs leaf1{};
  if (rdrand)
    leaf1.ecx |= 1u << 30;
  if (tsc)
    leaf1.edx |= 1u << 4;
  fake_cpu().set_vendor(1, "GenuineIntel");
  fake_cpu().set_cpuid(1, 0, leaf1);
  cpu_features_loaded = false;
}

class kaslr_test : public ::testing::Test {
 protected:
  kaslr_test() {
    kaslr_reset_state();
    bp = {};
    boot_params_ptr = &bp;
  }
  ~kaslr_test() override {
    boot_params_ptr = nullptr;
    kaslr_reset_state();
  }

  void set_cmdline(const std::string &text) {
    cmdline = text;
    boot_params_set_cmd_line_ptr(&bp, reinterpret_cast<u64>(cmdline.c_str()));
  }
  void add_e820(u64 addr, u64 size, u32 type = E820_TYPE_RAM) {
    bp.e820_table[bp.e820_entries++] = {addr, size, type};
  }
  void cpu_with(bool rdrand, bool tsc) { fake_cpu_with(rdrand, tsc); }

  boot_console_capture console;  // first: it resets the fake processor
  fake_phys_mem mem;
  boot_params bp;
  std::string cmdline;
};

}  // namespace orvex::test
