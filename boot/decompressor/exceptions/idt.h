#pragma once
// The boot exception table: 32 gates, loaded in two stages (the 64-bit entry
// at the load address, then the copied image) and emptied before the kernel
// proper is entered.
#include <stddef.h>

#include "boot/decompressor/exceptions/pt_regs.h"
#include "orvex/desc_ptr.h"
#include "orvex/types.h"
#include "orvex/x86_descriptors.h"

namespace orvex {

inline constexpr unsigned boot_gate_count = 32;
inline constexpr u16 boot_gate_table_limit = boot_gate_count * sizeof(gate_struct) - 1;  // 0x1ff

inline constexpr unsigned x86_vector_nmi = 2;
inline constexpr unsigned x86_vector_pf = 14;
inline constexpr unsigned x86_vector_vc = 29;

// Both in initialised data: stage 1 fills them before the image copies itself.
extern gate_struct boot_gate_table[boot_gate_count];
extern desc_ptr boot_gate_table_desc;

// NMIs taken since the image was copied; the driver reports a non-zero count.
extern u32 boot_nmi_count;

// A present 64-bit trap gate on the boot GDT's 64-bit code selector, no stack switch.
gate_struct make_boot_gate(u64 handler);
void set_boot_gate(unsigned vector, u64 handler);

// The 64-bit entry, before the SEV set-up: only #VC (CPUID without a GHCB).
extern "C" void idt_load_stage1();
// The copied image, before the identity map is built: #PF, NMI, and #VC with
// the boot GHCB in SEV-ES guests.
extern "C" void idt_load_stage2();
// After the kernel proper is unpacked: the GHCB goes, and the table is emptied.
void exception_handling_cleanup();

// Entry stubs (idt_handlers.S): build a pt_regs frame, call the handler with
// (frame, error code), restore and IRETQ.
extern "C" void pf_entry_stub();
extern "C" void nmi_entry_stub();
extern "C" void vc_stage1_entry_stub();
extern "C" void vc_stage2_entry_stub();

extern "C" void boot_page_fault_handler(pt_regs *regs, u64 error_code);
extern "C" void boot_nmi_handler(pt_regs *regs, u64 error_code);

}  // namespace orvex
