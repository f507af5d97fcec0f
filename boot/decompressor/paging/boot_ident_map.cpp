#include "boot/decompressor/paging/boot_ident_map.h"

#include "boot/coco/sev_hooks.h"
#include "boot/common/phys_addr.h"
#include "boot/common/setup_data_walk.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/entries/image_layout.h"
#include "boot/lib/string.h"
#include "orvex/x86_insn.h"

namespace orvex {

// Zeroed data: init_identity_maps fills them after the image has copied itself.
x86_mapping_info boot_mapping_info;
pgt_pool_record pgt_pool;
pteval_t *boot_pgt_root;

namespace {

u64 cr3_table_address() { return read_cr3() & physical_mask & ~page_offset_mask; }

void pool_setup(u64 base, u64 size) {
  pgt_pool.pool_base = base;
  pgt_pool.pool_size = size;
  pgt_pool.pool_used = 0;
  memset(phys_to_virt(base), 0, size);
}

// Every node with its data; a node that does not fit below the physical
// address bits is not mapped, and the walk stops at one whose header does not.
void map_setup_data(const boot_params *bp) {
  setup_data_walk(bp->hdr.setup_data, [](u64 phys, const setup_data &node) {
    if (phys > physical_mask - sizeof(setup_data))
      return true;
    const u64 end = phys + sizeof(setup_data) + node.len;
    if (end - 1 <= physical_mask)
      ident_map_add_range(phys, end);
    return false;
  });
}

}  // namespace

void ident_map_add_range(u64 start, u64 end) {
  start = round_down(start, pmd_size);
  end = ((end - 1) | (pmd_size - 1)) + 1;
  if (start >= end)
    return;
  if (kernel_ident_mapping_init(&boot_mapping_info, boot_pgt_root, start, end) != 0)
    boot_fatal(ident_map_failed_message);
}

bool boot_ident_map_live() {
  return boot_pgt_root != nullptr && cr3_table_address() == virt_to_phys(boot_pgt_root);
}

void init_identity_maps(boot_params *bp) {
  physical_mask &= ~boot_encryption_mask;
  boot_mapping_info.alloc_pgt_page = pgt_pool_alloc_page;
  boot_mapping_info.context = &pgt_pool;
  boot_mapping_info.page_flag = boot_encryption_mask | large_page_flags;
  boot_mapping_info.kernpg_flag = boot_encryption_mask | kernpg_default_flags;
  pgt_pool.pool_used = 0;

  boot_pgt_root = phys_ptr<pteval_t>(cr3_table_address());

  // The 32-bit entry's tables sit at the area's start: keep them (and their
  // 4 GiB map). Anything else is a loader's or firmware's and is left alone.
  const u64 area = boot_pgtable_area_address();
  const u64 candidate = pgtable_l5_enabled ? entry_table_address(boot_pgt_root[0]) : cr3_table_address();
  if (candidate == area) {
    pool_setup(area + boot_entry32_table_bytes, boot_pgtable_area_size - boot_entry32_table_bytes);
  } else {
    pool_setup(area, boot_pgtable_area_size);
    boot_pgt_root = static_cast<pteval_t *>(pgt_pool_alloc_page(&pgt_pool));
  }

  ident_map_add_range(image_head_address(), image_end_address());

  const u64 bp_phys = virt_to_phys(bp);
  ident_map_add_range(bp_phys, bp_phys + boot_params_map_size);

  const u64 cmdline = boot_params_cmd_line_ptr(bp);
  ident_map_add_range(cmdline, cmdline + cmdline_map_size);

  map_setup_data(bp);

  const u64 root = sev_map_snp_tables_and_check_cbit(virt_to_phys(boot_pgt_root));
  write_cr3(root);

  snp_terminate_on_unsupported_features();
}

}  // namespace orvex
