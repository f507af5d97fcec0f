// The decompressor's record offsets and constants for its entry assembly:
// compiled to assembly only, turned into orvex/entry_asm_offsets.h. The
// hardware facts reach the assembly through orvex/x86_facts_asm.h.
#include <stddef.h>

#include "boot/coco/sev_entry_hooks.h"
#include "boot/coco/sev_hooks.h"
#include "boot/common/pgtable.h"
#include "boot/decompressor/driver/driver.h"
#include "boot/decompressor/entries/entry_defs.h"
#include "boot/decompressor/entries/image_layout.h"
#include "boot/decompressor/exceptions/idt.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "boot/decompressor/paging/pgtable_l5.h"
#include "orvex/boot_params.h"
#include "orvex/setup_header.h"
#include "tools/asm_offsets/asm_define.h"

namespace orvex {

void entry_asm_offsets() {
  DEFINE(BP_scratch, offsetof(boot_params, scratch));
  DEFINE(BP_kernel_alignment, offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment));
  DEFINE(BP_init_size, offsetof(boot_params, hdr) + offsetof(setup_header, init_size));
  DEFINE(BP_size, sizeof(boot_params));

  DEFINE(BOOT_ENTRY64_OFFSET, boot_entry64_offset);
  DEFINE(SETUP_CODE_OFFSET, setup_header_offset + setup_header_size);
  DEFINE(ENTRY_MIN_OUTPUT, entry_min_output);
  DEFINE(ENTRY_CR0_LONG_MODE, entry_cr0_long_mode);
  DEFINE(ENTRY_CR4_KEEP, entry_cr4_keep);

  DEFINE(ENTRY32_TABLE_FLAGS, entry32_table_entry_flags);
  DEFINE(ENTRY32_LARGE_PAGE_FLAGS, entry32_large_page_flags);
  DEFINE(ENTRY32_DIRECTORIES, entry32_directories);
  DEFINE(ENTRY32_TABLE_BYTES, boot_entry32_table_bytes);

  DEFINE(GDT_LIMIT, boot_gdt_limit);
  DEFINE(GDT_TABLE_OFFSET, boot_gdt_table_offset);

  DEFINE(INTEL_XD_FAMILY, intel_xd_family);
  DEFINE(INTEL_XD_MODEL, intel_xd_model);
  DEFINE(LONGMODE_REQUIRED_LEAF1_EDX, longmode_required_leaf1_edx);

  DEFINE(BOOT_STACK_SIZE, boot_stack_size);
}

}  // namespace orvex
