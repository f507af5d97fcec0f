#pragma once
// Shared set-up of the paging tests: the paging-depth globals, the physical
// mask and the fake machine pieces back at their reset values around each test.
#include <gtest/gtest.h>

#include "boot/common/pgtable.h"
#include "boot/common/phys_addr.h"
#include "boot/decompressor/exceptions/boot_exceptions.h"
#include "boot/decompressor/exceptions/idt.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_paging_hw.h"
#include "tests/support/fake_phys_mem.h"

namespace orvex::test {

inline void set_paging_depth_globals(bool five_level) {
  pgtable_l5_enabled = five_level ? 1 : 0;
  pgdir_shift = five_level ? pgdir_shift_5level : pgdir_shift_4level;
  ptrs_per_p4d = five_level ? ptrs_per_p4d_5level : ptrs_per_p4d_4level;
}

inline void reset_paging_globals() {
  pgtable_reset();
  fake_paging_hw_reset();
  fake_cpu_reset();
  boot_exceptions_reset();
  boot_ident_map_reset();
}

class paging_env : public ::testing::Test {
 protected:
  paging_env() { reset_paging_globals(); }
  ~paging_env() override { reset_paging_globals(); }

  fake_phys_mem mem;
};

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
constexpr u64 TiB = 1ull << 40;

}  // namespace orvex::test
