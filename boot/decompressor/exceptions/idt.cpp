/*
 * Builds the boot gates and loads the table that holds them. Both stages fill their gates before
 * loading the table, and stage 2 reuses the table that stage 1 filled, so it must replace the old
 * #VC gate. Cleanup shuts down the GHCB first and then loads an empty table, after which no
 * exception can be handled until a new table is loaded.
 */
#include "boot/decompressor/exceptions/idt.h"

#include "boot/coco/sev_hooks.h"
#include "orvex/x86_insn.h"

namespace orvex {

// An all-zero initialiser would normally put the table in .bss; the section attribute keeps it in
// the initialised data.
__attribute__((section(".data"))) gate_struct boot_gate_table[boot_gate_count] = {};
__attribute__((section(".data"))) desc_ptr boot_gate_table_desc = {boot_gate_table_limit, 0};

namespace {

constexpr u64 u16_mask = 0xFFFF;
constexpr u64 u32_mask = 0xFFFF'FFFF;

u64 handler_address(void (*stub)()) { return reinterpret_cast<u64>(stub); }

void load_boot_gate_table() {
  // The address is taken anew at each load, because the table lies elsewhere once the image has
  // been copied.
  boot_gate_table_desc.address = reinterpret_cast<u64>(&boot_gate_table[0]);
  load_idt(&boot_gate_table_desc);
}

}  // namespace

// The handler address is split over three fields: 0x123456789ABCDEF0 gives low 0xDEF0, middle
// 0x9ABC and high 0x12345678.
gate_struct make_boot_gate(u64 handler) {
  gate_struct gate = {};
  gate.offset_low = static_cast<u16>(handler & u16_mask);
  gate.offset_middle = static_cast<u16>((handler >> 16) & u16_mask);
  gate.offset_high = static_cast<u32>((handler >> 32) & u32_mask);
  gate.segment = gdt_selector_code64;
  gate.bits.type = gate_type_trap64;
  gate.bits.p = 1;
  return gate;
}

// The vector is used directly as an index and must be below boot_gate_count; the callers here pass
// 2, 14 and 29.
void set_boot_gate(unsigned vector, u64 handler) { boot_gate_table[vector] = make_boot_gate(handler); }

void idt_load_stage1() {
  set_boot_gate(x86_vector_vc, handler_address(vc_stage1_entry_stub));
  load_boot_gate_table();
}

void idt_load_stage2() {
  set_boot_gate(x86_vector_pf, handler_address(pf_entry_stub));
  set_boot_gate(x86_vector_nmi, handler_address(nmi_entry_stub));
  // Outside SEV-ES a #VC cannot arise; the stage-1 gate that came along in the
  // copy points into the loaded image, so it is replaced either way.
  const bool es = (boot_sev_status & sev_status_es_active) != 0;
  set_boot_gate(x86_vector_vc, es ? handler_address(vc_stage2_entry_stub) : 0);
  load_boot_gate_table();
}

void exception_handling_cleanup() {
  sev_shutdown_boot_ghcb();
  boot_gate_table_desc.size = 0;
  boot_gate_table_desc.address = 0;
  load_idt(&boot_gate_table_desc);
}

}  // namespace orvex
