/*
 * Builds page tables while running at the physical load address and records in the caller's state
 * what became of the ranges the loader named. The kernel proper and the low 4 GiB are mapped
 * first; the command line, initrd and root pointer are then checked against the e820 table before
 * they are mapped. The setup_data list is walked last, and the table root goes back to the caller
 * for CR3.
 */
#include "kernel/early_setup.h"

#include "kernel/arch.h"
#include "kernel/early_text.h"
#include "orvex/e820_cover.h"
#include "orvex/x86_regs.h"

using namespace orvex;
using namespace orvex::kernel;

__attribute__((section(".zerodata"))) kernel_early_state kernel_early;

namespace {

KERNEL_EARLY_TEXT void map_setup_data(const boot_params *bp, kernel_early_state *state) {
  // The incoming tables map the nodes, so the list can be walked now.
  u64 node = bp->hdr.setup_data;
  // The cap also ends a list whose links run in a circle.
  u32 count = 0;
  for (; node != 0 && count < setup_data_max_nodes; ++count) {
    // A link into nothing ends the walk unread (the report then fails).
    if (range_outside_e820(bp, node, sizeof(setup_data), false)) {
      break;
    }
    // The header had to pass its check first because len is read from it; only then can the node
    // with its payload be judged and mapped.
    auto *sd = reinterpret_cast<const setup_data *>(node);
    if (range_outside_e820(bp, node, sizeof(setup_data) + u64{sd->len}, false) ||
        !page_tables_identity(&state->tables, node, sizeof(setup_data) + sd->len)) {
      break;
    }
    node = sd->next;
  }
  // A break leaves the failing node uncounted. After 64 mapped nodes, a zero link leaves the
  // truncated flag clear, while a link to a 65th node sets it.
  state->setup_data_mapped = count;
  state->setup_data_truncated = node != 0 && count == setup_data_max_nodes;
}

}  // namespace

namespace orvex::kernel {

KERNEL_EARLY_TEXT bool range_outside_e820(const boot_params *bp, u64 addr, u64 size,
                                          bool firmware_table) {
  if (boot_params_e820_count(bp) == 0)
    return false;
  if (firmware_table)
    return !e820_covers_firmware_table(bp, addr, size);
  return !e820_covers(bp, addr, size, e820_cover_kind::ram_only);
}

}  // namespace orvex::kernel

extern "C" KERNEL_EARLY_TEXT u64 kernel_early_setup(const boot_params *bp, u64 phys_base, u64 virt_base,
                                                    u64 extent, kernel_early_state *state) {
  kernel_page_tables *tables = &state->tables;
  // The depth follows the paging mode the processor is in now, since LA57 cannot be switched while
  // long mode paging is on.
  page_tables_init(tables, (read_cr4() & x86_cr4_la57) ? 5 : 4);
  state->phys_base = phys_base;
  state->virt_base = virt_base;
  state->extent = extent;

  page_tables_identity(tables, 0, identity_low_limit);
  // The load address may lie above 4 GiB, and code still running there needs its own mapping when
  // CR3 changes.
  page_tables_identity(tables, phys_base, extent);
  page_tables_map(tables, virt_base, phys_base, extent);
  // Any target will do until the module area puts its page table there.
  page_tables_map(tables, module_area_virt(virt_base, extent), phys_base, pmd_size);
  page_tables_identity(tables, reinterpret_cast<u64>(bp), sizeof(*bp));
  const u64 cmdline = boot_params_cmd_line_ptr(bp);
  const u64 initrd = boot_params_ramdisk_image(bp);
  const u64 initrd_size = boot_params_ramdisk_size(bp);
  // The command line's length is not known before it is read: its first byte decides.
  state->cmdline_outside = cmdline != 0 && range_outside_e820(bp, cmdline, 1, false);
  state->initrd_outside =
      initrd != 0 && initrd_size != 0 && range_outside_e820(bp, initrd, initrd_size, false);
  state->rsdp_outside =
      bp->acpi_rsdp_addr != 0 && range_outside_e820(bp, bp->acpi_rsdp_addr, rsdp_map_size, true);
  // The short-circuit keeps a range found outside from reaching the mapper.
  state->cmdline_mapped =
      !state->cmdline_outside && page_tables_identity(tables, cmdline, cmdline_scan_limit);
  state->initrd_mapped =
      !state->initrd_outside && page_tables_identity(tables, initrd, initrd_size);
  state->rsdp_mapped = bp->acpi_rsdp_addr != 0 && !state->rsdp_outside &&
                       page_tables_identity(tables, bp->acpi_rsdp_addr, rsdp_map_size);
  map_setup_data(bp, state);
  return page_tables_root(tables);
}
