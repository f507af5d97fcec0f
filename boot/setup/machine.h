#pragma once
// The real-mode setup's seam to the machine: everything here is one or two
// instructions in the image (machine.cpp, the .S files) and a fake in host
// tests (tests/support/fake_realmode.cpp). The logic of the setup calls
// nothing else that touches the machine.
#include "orvex/types.h"
#include "orvex/x86_insn.h"

namespace orvex {

// Port access goes through this table, so host tests can swap the ports.
struct setup_io_ops_table {
  u8 (*read_u8)(u16 port);
  void (*write_u8)(u8 value, u16 port);
  void (*write_u16)(u16 value, u16 port);
};
extern setup_io_ops_table setup_io_ops;

u8 setup_port_in8(u16 port);
void setup_port_out8(u8 value, u16 port);
void setup_port_out16(u16 value, u16 port);

// The setup's segment (DS = ES = SS = CS after entry) and segment offsets.
u16 setup_segment();
// The segment offset of the setup's own data (a pointer in the image).
u32 setup_offset_of(const void *p);
// The setup's data at a segment offset (a pointer in the image).
void *setup_pointer_at(u32 offset);
inline u32 setup_linear_of(const void *p) { return u32{setup_segment()} * 16 + setup_offset_of(p); }
// FS and GS as they stand (BIOS calls are entered with them unchanged).
u16 setup_fs();
u16 setup_gs();
// Current stack pointer (a segment offset).
u32 setup_stack_pointer();

// Memory outside the segment, by segment and offset (through FS).
u8 far_read_u8(u16 segment, u16 offset);
u16 far_read_u16(u16 segment, u16 offset);
u32 far_read_u32(u16 segment, u16 offset);
void far_write_u16(u16 segment, u16 offset, u16 value);
void far_write_u32(u16 segment, u16 offset, u32 value);

// Processor instructions: CPUID, MSRs, CR0, the flags and the x87 probe
// come through the CPU-instruction seam (orvex/x86_insn.h), of which the
// setup links a 16-bit body.
void setup_cpu_pause();
void setup_disable_interrupts();

struct __attribute__((packed)) setup_desc_ptr {
  u16 limit;
  u32 base;
};
void setup_load_idt(const setup_desc_ptr *p);
void setup_load_gdt(const setup_desc_ptr *p);

// Far call to a loader's routine (offset low, segment high); every register
// is assumed clobbered.
void setup_call_realmode_swtch(u32 far_pointer);

// Sets CR0.PE and far-jumps to the 32-bit landing, which enters `entry` with
// ESI = boot_params_linear.
extern "C" [[noreturn]] void pm_switch_jump(u32 entry, u32 boot_params_linear);

[[noreturn]] void setup_halt_forever();

}  // namespace orvex
