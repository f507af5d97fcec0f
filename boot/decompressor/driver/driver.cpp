/*
 * Carries the boot from the loader's record to the unpacked kernel. boot_unpack_main settles the
 * record first, then port I/O and the consoles, then chooses and checks the destination, unpacks
 * there and takes the exception handlers down. Later steps rely on earlier ones: the VGA state
 * comes from the sanitised record, and serial output goes through port_io_ops. A bad destination
 * ends in boot_fatal, while the setup_data and RAM disk helpers only warn and let the boot go on.
 */
#include "boot/decompressor/driver/driver.h"

#include <stddef.h>

#include "boot/coco/coco_driver_hooks.h"
#include "boot/coco/sev_hooks.h"
#include "boot/common/boot_heap.h"
#include "boot/common/payload_facts.h"
#include "boot/common/port_io.h"
#include "boot/common/unpack.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/console/early_console.h"
#include "boot/decompressor/console/vga_console.h"
#include "boot/decompressor/exceptions/boot_exceptions.h"
#include "boot/decompressor/exceptions/idt.h"
#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "boot/decompressor/firmware/mem_region.h"
#include "boot/decompressor/kaslr/kaslr.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/string.h"
#include "boot/lib/vsnprintf.h"
#include "orvex/round.h"

namespace orvex {

#define KEEP(field) {offsetof(boot_params, field), sizeof(boot_params::field)}
// The array size is fixed by boot_params_keep_count, so a new entry needs that constant raised
// too. A count that is too high compiles, but leaves harmless zero-length ranges at the end.
const boot_params_range boot_params_keep_list[boot_params_keep_count] = {
    KEEP(screen_info),  KEEP(apm_bios_info),   KEEP(tboot_addr),   KEEP(ist_info),
    KEEP(hd0_info),     KEEP(hd1_info),        KEEP(sys_desc_table), KEEP(olpc_ofw_header),
    KEEP(efi_info),     KEEP(alt_mem_k),       KEEP(scratch),      KEEP(e820_entries),
    KEEP(eddbuf_entries), KEEP(edd_mbr_sig_buf_entries), KEEP(edd_mbr_sig_buffer), KEEP(secure_boot),
    KEEP(hdr),          KEEP(e820_table),      KEEP(eddbuf),       KEEP(cc_blob_address),
};
#undef KEEP

namespace {

// Only used while sanitising; 8-byte aligned like the record.
alignas(8) u8 boot_params_scratch[sizeof(boot_params)];

void record_encryption_request(boot_params *bp) {
  const u64 cmdline = boot_params_cmd_line_ptr(bp);
  const int on = cmdline_find_flag_at(cmdline, "mem_encrypt=on");
  const int off = cmdline_find_flag_at(cmdline, "mem_encrypt=off");
  // The two search results are compared with each other, not tested one by one. Equal results
  // leave the flag as the loader set it, and nothing here clears it.
  if (on > off)
    bp->hdr.xloadflags |= xlf_mem_encryption;
}

void vga_console_from(const screen_info &si) {
  const bool mono = si.orig_video_mode == vga::mono_video_mode;
  vga_text_base = mono ? vga::mono_text_base : vga::colour_text_base;
  vga_crtc_port = mono ? vga::mono_crtc_port : vga::colour_crtc_port;
  vga_lines = si.orig_video_lines;
  vga_cols = si.orig_video_cols;
}

// The identity map ran before any console: its refusal is told here.
void warn_setup_data_cut() {
  if (setup_data_cut_node == 0)
    return;
  char text[96];
  boot_snprintf(text, sizeof(text),
                "setup_data node at 0x%llx cannot be mapped: the list ends before it",
                static_cast<unsigned long long>(setup_data_cut_node));
  boot_warn(text);
}

// Randomisation already steers clear of the RAM disk; a fixed output (or no
// free slot) cannot, so the damage is told before the unpacking does it.
void warn_initrd_overlap(const boot_params *bp, u64 output, u64 needed) {
  const u64 initrd = boot_params_ramdisk_image(bp);
  const u64 size = boot_params_ramdisk_size(bp);
  if (initrd == 0 || size == 0)
    return;
  // Two regions overlap only if each starts before the other ends, so a RAM disk that begins
  // exactly at the end of the kernel's area draws no warning.
  if (initrd >= mem_region_end(output, needed) || output >= mem_region_end(initrd, size))
    return;
  char text[128];
  boot_snprintf(text, sizeof(text),
                "RAM disk at 0x%llx overlaps the kernel's area at 0x%llx: it will be damaged",
                static_cast<unsigned long long>(initrd), static_cast<unsigned long long>(output));
  boot_warn(text);
}

}  // namespace

void boot_unpack_check_destination(u64 output, u64 virt_addr, u64 needed, u64 heap_address) {
  if (output & (destination_align - 1))
    boot_fatal("Destination physical address inappropriately aligned");
  if (virt_addr & (destination_align - 1))
    boot_fatal("Destination virtual address inappropriately aligned");
  if (heap_address > destination_heap_limit)
    boot_fatal("Destination address too large");
  // The size is tested first so that the subtraction cannot wrap below zero; adding virt_addr and
  // needed instead could overflow. An area that ends exactly at kernel_mapping_end is accepted.
  if (needed > kernel_mapping_end || virt_addr > kernel_mapping_end - needed)
    boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

void boot_params_sanitise(boot_params *bp) {
  // A zero sentinel means the record is used as it stands, with no field cleared.
  if (bp->sentinel == 0)
    return;
  memset(boot_params_scratch, 0, sizeof(boot_params_scratch));
  const u8 *record = reinterpret_cast<const u8 *>(bp);
  // The kept ranges are gathered in the zeroed scratch copy and the whole record is then
  // overwritten from it, so a field missing from the list ends up as 0.
  for (const boot_params_range &keep : boot_params_keep_list)
    memcpy(boot_params_scratch + keep.offset, record + keep.offset, keep.length);
  memcpy(bp, boot_params_scratch, sizeof(boot_params_scratch));
}

u64 boot_unpack_main(boot_params *bp, u64 output) {
  bp->hdr.loadflags &= ~loadflags_kaslr;
  boot_params_ptr = bp;
  u64 virt_addr = boot_link_virt_addr;

  // The request is recorded in hdr, which is on the keep list, so it survives the sanitising on
  // the next line.
  record_encryption_request(bp);
  boot_params_sanitise(bp);
  vga_console_from(bp->screen_info);

  port_io_install_defaults();
  tdx_detect_and_hook_port_io();
  // Zero geometry makes vga_usable_geometry report {0, 0}, so vga_write touches no text memory in
  // SEV-ES guests. This has to follow vga_console_from, which would set the sizes again.
  if (boot_sev_status & sev_status_es_active) {
    vga_lines = 0;
    vga_cols = 0;
  }
  // Needs the port operations chosen above, because both probing and programming the UART go
  // through them. The warnings below come after it so that they can reach a serial console.
  early_console_setup();
  boot_lib_warn = boot_warn;
  warn_setup_data_cut();

  bp->acpi_rsdp_addr = acpi_find_rsdp(bp);
  boot_heap_set_bounds();

  const kernel_payload_facts image = kernel_payload_facts_get();
  const u64 needed = kernel_area_size(image);
  // Both addresses are passed by pointer and may be changed, so the checks and the overlap warning
  // below must see the values after this call.
  kaslr_choose_addresses(bp, image.payload_address, image.payload_input_size, &output, needed,
                         &virt_addr);
  boot_unpack_check_destination(output, virt_addr, needed, boot_heap_address());
  warn_initrd_overlap(bp, output, needed);

  // Where the firmware leaves memory unaccepted, a guest must accept it before use, so the output
  // area is accepted before the unpacking writes to it.
  if (find_unaccepted_memory_table())
    accept_memory(output, needed);

  const u64 entry_offset = unpack_kernel_image(output, virt_addr, boot_fatal, boot_fatal);
  // Printing may fault (first touch of text memory, a #VC in SEV-ES guests):
  // the report goes out while the exception handlers are still installed.
  boot_nmi_report();
  exception_handling_cleanup();
  // The entry offset is relative to the final output address, not to the one the caller passed in.
  return output + entry_offset;
}

}  // namespace orvex
