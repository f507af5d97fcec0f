// The paging-depth globals and the physical mask. Initialised data: the depth
// is chosen before the image copies itself and read after.
#include "boot/common/pgtable.h"

namespace orvex {

__attribute__((section(".data"))) u32 pgtable_l5_enabled = 0;
__attribute__((section(".data"))) u32 pgdir_shift = pgdir_shift_4level;
__attribute__((section(".data"))) u32 ptrs_per_p4d = ptrs_per_p4d_4level;
__attribute__((section(".data"))) u64 physical_mask = physical_mask_initial;

void pgtable_reset() {
  pgtable_l5_enabled = 0;
  pgdir_shift = pgdir_shift_4level;
  ptrs_per_p4d = ptrs_per_p4d_4level;
  physical_mask = physical_mask_initial;
}

}  // namespace orvex
