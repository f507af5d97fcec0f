#include "boot/decompressor/paging/boot_ident_map.h"

#include "boot/coco/sev_hooks.h"
#include "boot/common/cpu_features.h"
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
u64 setup_data_cut_node;

void boot_ident_map_reset() {
  boot_mapping_info = {};
  pgt_pool = {};
  boot_pgt_root = nullptr;
  setup_data_cut_node = 0;
}

namespace {

u64 cr3_table_address() { return read_cr3() & physical_mask & ~page_offset_mask; }

void pool_setup(u64 base, u64 size) {
  pgt_pool.pool_base = base;
  pgt_pool.pool_size = size;
  pgt_pool.pool_used = 0;
  memset(phys_to_virt(base), 0, size);
}

// Maps [start, end) widened to 2 MiB pages; false when the pool runs out.
bool ident_map_try_range(u64 start, u64 end) {
  start = round_down(start, pmd_size);
  end = ((end - 1) | (pmd_size - 1)) + 1;
  if (start >= end)
    return true;
  return kernel_ident_mapping_init(&boot_mapping_info, boot_pgt_root, start, end) == 0;
}

// Every node with its data. A node beyond the processor's physical addresses
// or one the pool cannot map ends the list: the link to it is cut, so that no
// later walk (nor the kernel proper) follows it, and the driver warns once
// the console exists.
void map_setup_data(boot_params *bp) {
  u64 previous = 0;
  const setup_data_walk_result end =
      setup_data_walk_with(bp->hdr.setup_data, physical_mask, phys_read<setup_data>,
                           [&](u64 phys, const setup_data &node) {
                             if (!ident_map_try_range(phys, phys + sizeof(setup_data) + node.len))
                               return true;
                             previous = phys;
                             return false;
                           });
  if (end.stop != setup_data_walk_stop::bad_node && end.stop != setup_data_walk_stop::visit)
    return;
  setup_data_cut_node = end.node;
  if (previous == 0)
    bp->hdr.setup_data = 0;
  else
    phys_ptr<setup_data>(previous)->next = 0;
}

}  // namespace

void ident_map_add_range(u64 start, u64 end) {
  if (!ident_map_try_range(start, end))
    boot_fatal(ident_map_failed_message);
}

bool boot_ident_map_live() {
  return boot_pgt_root != nullptr && cr3_table_address() == virt_to_phys(boot_pgt_root);
}

void init_identity_maps(boot_params *bp) {
  // Bits above the processor's width are reserved in a page-table entry:
  // nothing there can be mapped, by the walk below or on a page fault.
  physical_mask &= ~boot_encryption_mask & cpu_physical_address_limit();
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
