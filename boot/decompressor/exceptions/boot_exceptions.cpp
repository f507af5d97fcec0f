/*
 * Cures page faults by extending the identity map 2 MiB at a time, and counts NMIs for a later
 * report. A curable fault is mapped and the handler returns, so the faulting instruction runs
 * again; other faults are printed and stop the boot. boot_pf_last_mapping carries the last mapped
 * page from one fault to the next, which is how a mapping that did not take is noticed.
 */
#include "boot/decompressor/exceptions/boot_exceptions.h"

#include "boot/coco/sev_hooks.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/entries/image_layout.h"
#include "boot/decompressor/exceptions/idt.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "orvex/x86_insn.h"

namespace orvex {

pf_last_mapping boot_pf_last_mapping;
u32 boot_nmi_count;

void boot_exceptions_reset() {
  boot_pf_last_mapping = {};
  boot_nmi_count = 0;
}

void pf_report_and_halt(const char *message, u64 error_code, u64 address, u64 ip) {
  console_write(message);
  console_write("\nError Code: ");
  console_write_hex(error_code);
  console_write("\nCR2: 0x");
  console_write_hex(address);
  console_write("\nRIP relative to _head: 0x");
  // The offset from the image start does not depend on where the image was loaded, so it can be
  // matched against the linked image.
  console_write_hex(ip - image_head_address());
  console_write("\n");
  boot_fatal(pf_stopping_message);
}

extern "C" void boot_page_fault_handler(pt_regs *regs, u64 error_code) {
  // Read before anything else, because another page fault would overwrite CR2.
  const u64 address = read_cr2();
  const bool ghcb_page = sev_is_boot_ghcb_page(address);
  // Address 0x40345678 gives page 0x40200000. The reports below print this rounded value, while
  // the range test uses the exact address.
  const u64 page = round_down(address, pmd_size);

  if (error_code & pf_error_not_curable)
    pf_report_and_halt(pf_unexpected_message, error_code, page, regs->ip);
  if (ghcb_page)
    pf_report_and_halt(pf_ghcb_message, error_code, page, regs->ip);
  // Mapping cures a fault only in the live boot map, within the physical
  // address bits, and only once per 2 MiB.
  const bool again = boot_pf_last_mapping.valid && boot_pf_last_mapping.page == page;
  if (!boot_ident_map_live() || address > physical_mask || again)
    pf_report_and_halt(pf_unexpected_message, error_code, page, regs->ip);

  boot_pf_last_mapping.valid = true;
  boot_pf_last_mapping.page = page;
  if (kernel_ident_mapping_init(&boot_mapping_info, boot_pgt_root, page, page + pmd_size) != 0)
    boot_fatal(ident_map_failed_message);
}

// Only counts, so that an NMI costs no console output in the middle of other work; boot_nmi_report
// prints the total later.
extern "C" void boot_nmi_handler(pt_regs *, u64) { ++boot_nmi_count; }

void boot_nmi_report() {
  if (boot_nmi_count == 0)
    return;
  console_write(spurious_nmi_message);
  console_write_number(boot_nmi_count, 10, 1);
  console_write("\n");
}

}  // namespace orvex
