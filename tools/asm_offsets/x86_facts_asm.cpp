// The hardware facts of include/orvex for every program's assembly: compiled
// to assembly only, turned into orvex/x86_facts_asm.h.
#include <stddef.h>

#include "orvex/x86_cpuid.h"
#include "orvex/x86_descriptors.h"
#include "orvex/x86_msr.h"
#include "orvex/x86_paging.h"
#include "orvex/x86_regs.h"
#include "tools/asm_offsets/asm_define.h"

namespace orvex {

// Gives the asm statements of DEFINE a function body to be compiled in; it is not meant to be run.
// The first argument of each line is the name that assembly sees.
void x86_facts_asm() {
  DEFINE(X86_CR0_PG_BIT, x86_cr0_pg_bit);
  DEFINE(X86_CR0_PE, x86_cr0_pe);
  DEFINE(X86_CR0_PG, x86_cr0_pg);
  DEFINE(X86_CR4_PAE, x86_cr4_pae);
  DEFINE(X86_CR4_LA57, x86_cr4_la57);
  DEFINE(X86_CR4_LA57_BIT, x86_cr4_la57_bit);
  DEFINE(X86_EFER_LME, x86_efer_lme);
  DEFINE(X86_EFER_LME_BIT, x86_efer_lme_bit);

  DEFINE(X86_MSR_EFER, x86_msr_efer);
  DEFINE(X86_MSR_GS_BASE, x86_msr_gs_base);
  DEFINE(X86_MSR_MISC_ENABLE, x86_msr_misc_enable);
  // RDMSR and WRMSR split an MSR into EDX (high half) and EAX, so assembly needs the bit's number
  // within EDX: bit 34 of the MSR is bit 34 - 32 = 2 there.
  DEFINE(X86_MISC_ENABLE_XD_DISABLE_HIGH_BIT, x86_misc_enable_xd_disable_bit - 32);

  DEFINE(CPUID_LEAF_EXT_MAX, cpuid_leaf_ext_max);
  DEFINE(CPUID_LEAF_EXT_FEATURES, cpuid_leaf_ext_features);
  DEFINE(CPUID_EXT1_EDX_LONG_MODE_BIT, cpuid_ext1_edx_long_mode_bit);
  DEFINE(CPUID_1_EAX_FAMILY_MASK, cpuid_1_eax_family_mask);
  DEFINE(CPUID_1_EAX_MODEL_MASK, cpuid_1_eax_model_mask);
  // CPUID leaf 0 returns the vendor string in the order EBX, EDX, ECX, four characters in each.
  DEFINE(CPUID_INTEL_EBX, cpuid_vendor_intel_ebx);
  DEFINE(CPUID_INTEL_EDX, cpuid_vendor_intel_edx);
  DEFINE(CPUID_INTEL_ECX, cpuid_vendor_intel_ecx);

  DEFINE(GDT_CODE32, gdt_code32_descriptor);
  DEFINE(GDT_CODE64, gdt_code64_descriptor);
  DEFINE(GDT_DATA, gdt_data_descriptor);
  DEFINE(GDT_TSS_LOW, gdt_tss_descriptor_low);
  DEFINE(GDT_SELECTOR_CODE32, gdt_selector_code32);
  DEFINE(GDT_SELECTOR_CODE64, gdt_selector_code64);
  DEFINE(GDT_SELECTOR_DATA, gdt_selector_data);
  DEFINE(GDT_SELECTOR_TSS, gdt_selector_tss);
  // Taken from the compiler's own layout of desc_ptr, so assembly follows when the struct changes.
  DEFINE(DESC_PTR_ADDRESS, offsetof(desc_ptr, address));

  DEFINE(PTE_PRESENT, pte_present);
  DEFINE(PTE_WRITABLE, pte_writable);
  DEFINE(PTE_USER, pte_user);
  DEFINE(PTE_PAGE_SIZE, pte_page_size);
  DEFINE(PTE_GLOBAL, pte_global);
  DEFINE(PAGE_SIZE_4K, page_size_4k);
  DEFINE(PMD_SIZE, pmd_size);
  DEFINE(ENTRIES_PER_TABLE, entries_per_table);
}

}  // namespace orvex
