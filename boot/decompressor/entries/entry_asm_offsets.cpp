// Compiled to assembly only, never linked: each line below becomes a line
// "->NAME value" that gen_asm_offsets.py turns into a #define for the entry
// assembly, so no record offset or constant is typed twice.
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
#include "orvex/efi/efi_types.h"
#include "orvex/efi/mixed_mode.h"
#include "orvex/setup_header.h"
#include "orvex/x86_regs.h"

// A value goes out in four 16-bit pieces: an immediate operand is printed
// only when it fits a sign-extended 32-bit field.
#define DEFINE(name, value)                                                                  \
  asm volatile("\n.ascii \"->" #name " %c0 %c1 %c2 %c3\"" ::"i"(piece(value, 0)), "i"(piece(value, 1)), \
               "i"(piece(value, 2)), "i"(piece(value, 3)))

namespace orvex {

// Index 0 is the lowest piece: 0x12345678 gives 0x5678, 0x1234, 0 and 0. It is constexpr because
// the "i" operands in DEFINE must be compile-time constants.
constexpr unsigned piece(unsigned long long value, int index) { return (value >> (16 * index)) & 0xffff; }

void entry_asm_offsets() {
  DEFINE(BP_scratch, offsetof(boot_params, scratch));
  // The field sits inside the nested setup header, so its offset in boot_params is the sum of the
  // two offsets.
  DEFINE(BP_kernel_alignment, offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment));
  DEFINE(BP_init_size, offsetof(boot_params, hdr) + offsetof(setup_header, init_size));
  DEFINE(BP_size, sizeof(boot_params));

  DEFINE(BOOT_ENTRY64_OFFSET, boot_entry64_offset);
  // The first byte after the setup header: its start plus its size.
  DEFINE(SETUP_CODE_OFFSET, setup_header_offset + setup_header_size);
  DEFINE(ENTRY_MIN_OUTPUT, entry_min_output);
  // PE, MP, ET, NE, WP, AM and PG together make 0x80050033. That does not fit a sign-extended
  // 32-bit immediate, and goes out as 0x0033, 0x8005, 0 and 0.
  DEFINE(ENTRY_CR0_LONG_MODE, entry_cr0_long_mode);
  DEFINE(ENTRY_CR4_PAE, entry_cr4_pae);
  // A mask, not a value to load: PAE, MCE and LA57 make 0x1060, and bits outside it are not kept.
  DEFINE(ENTRY_CR4_KEEP, entry_cr4_keep);
  DEFINE(X86_CR0_PG, x86_cr0_pg);
  DEFINE(MSR_EFER, msr_efer);
  DEFINE(EFER_LME_BIT, efer_lme_bit);

  DEFINE(PAGE_SIZE, page_size_4k);
  DEFINE(ENTRY32_TABLE_FLAGS, entry32_table_entry_flags);
  DEFINE(ENTRY32_LARGE_PAGE_FLAGS, entry32_large_page_flags);
  // Four directories of 512 entries, each entry mapping 2 MiB, cover 4 GiB. With the two tables
  // above them that makes six pages, or 0x6000 bytes, so ENTRY32_TABLE_BYTES must change along
  // with this count.
  DEFINE(ENTRY32_DIRECTORIES, entry32_directories);
  DEFINE(ENTRY32_TABLE_BYTES, boot_entry32_table_bytes);
  DEFINE(ENTRIES_PER_TABLE, entries_per_table);
  DEFINE(PMD_SIZE, pmd_size);

  // A descriptor-table limit is the offset of the last valid byte, so six 8-byte slots give 47 and
  // not 48.
  DEFINE(GDT_LIMIT, boot_gdt_limit);
  DEFINE(GDT_TABLE_OFFSET, boot_gdt_table_offset);
  DEFINE(DESC_PTR_ADDRESS, offsetof(desc_ptr, address));
  DEFINE(GDT_CODE32, gdt_code32_descriptor);
  DEFINE(GDT_CODE64, gdt_code64_descriptor);
  DEFINE(GDT_DATA, gdt_data_descriptor);
  DEFINE(GDT_TSS_LOW, gdt_tss_descriptor_low);

  // CPUID leaf 0 spreads the vendor string over EBX, EDX and ECX in that order, which is the order
  // kept here.
  DEFINE(CPUID_INTEL_EBX, cpuid_vendor_intel_ebx);
  DEFINE(CPUID_INTEL_EDX, cpuid_vendor_intel_edx);
  DEFINE(CPUID_INTEL_ECX, cpuid_vendor_intel_ecx);
  DEFINE(CPUID_FAMILY_MASK, cpuid_family_mask);
  DEFINE(CPUID_MODEL_MASK, cpuid_model_mask);
  DEFINE(INTEL_XD_FAMILY, intel_xd_family);
  DEFINE(INTEL_XD_MODEL, intel_xd_model);
  DEFINE(MSR_MISC_ENABLE, msr_misc_enable);
  DEFINE(MISC_ENABLE_XD_DISABLE_HIGH_BIT, misc_enable_xd_disable_high_bit);
  DEFINE(LONGMODE_REQUIRED_LEAF1_EDX, longmode_required_leaf1_edx);
  DEFINE(CPUID_EXT_BASE, cpuid_ext_base);
  DEFINE(CPUID_EXT_FEATURES, cpuid_ext_features);
  DEFINE(CPUID_EXT_LONG_MODE_BIT, cpuid_ext_edx_long_mode_bit);

  DEFINE(BOOT_STACK_SIZE, boot_stack_size);
  // UEFI marks an error in the top bit of a native-width status, so the 64-bit code has to be
  // converted before 32-bit firmware can read it.
  DEFINE(EFI_UNSUPPORTED_32, efi_status_32(EFI_UNSUPPORTED));

  // Moving a field of efi_mixed_save is carried over to the assembly by these offsets. Changing a
  // field's width is not, since no sizes are exported here.
  DEFINE(MIX_firmware_gdtr, offsetof(efi_mixed_save, firmware_gdtr));
  DEFINE(MIX_firmware_idtr, offsetof(efi_mixed_save, firmware_idtr));
  DEFINE(MIX_firmware_cs, offsetof(efi_mixed_save, firmware_cs));
  DEFINE(MIX_firmware_ds, offsetof(efi_mixed_save, firmware_ds));
  DEFINE(MIX_firmware_esp, offsetof(efi_mixed_save, firmware_esp));
  DEFINE(MIX_image_handle, offsetof(efi_mixed_save, image_handle));
  DEFINE(MIX_system_table, offsetof(efi_mixed_save, system_table));
  DEFINE(MIX_boot_params, offsetof(efi_mixed_save, boot_params));
  DEFINE(MIX_PROVISIONAL_BYTES, efi_mixed_provisional_bytes);
  DEFINE(MIX_PROVISIONAL_ALIGNMENT, efi_mixed_provisional_alignment);

}

}  // namespace orvex
