#include "boot/setup/pm_switch.h"

#include "boot/setup/console.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"
#include "orvex/x86_descriptors.h"

namespace orvex {
namespace {

constexpr u16 port_cmos_index = 0x70;
constexpr u8 cmos_nmi_masked = 0x80;
constexpr u16 port_fpu_clear_busy = 0xF0;
constexpr u16 port_fpu_reset = 0xF1;
constexpr u16 port_pic1_mask = 0x21;
constexpr u16 port_pic2_mask = 0xA1;
constexpr u8 pic2_all_masked = 0xFF;
constexpr u8 pic1_all_but_cascade = 0xFB;

// Flat 4 GiB code and data at selectors 0x10 and 0x18, and a 104-byte TSS
// at 0x1000 at 0x20 so that the task register holds something valid. The
// TSS descriptor's busy bit is written by LTR, so the table is writable.
alignas(16) u64 setup_gdt[5] = {
    0,
    0,
    gdt_code32_descriptor | desc_accessed,
    gdt_data_descriptor | desc_accessed,
    0x0000'8900'1000'0067ull,
};
const setup_desc_ptr setup_null_idt = {0, 0};
setup_desc_ptr setup_gdt_ptr;

}  // namespace

[[noreturn]] void pm_switch_prepare() {
  if (setup_boot_params.hdr.realmode_swtch) {
    setup_call_realmode_swtch(setup_boot_params.hdr.realmode_swtch);
  } else {
    setup_disable_interrupts();
    setup_io_ops.write_u8(cmos_nmi_masked, port_cmos_index);
    port80_pause();
  }
  if (a20_open_gate() != 0) {
    text_print("A20 gate not responding, unable to boot...\n");
    setup_halt_forever();
  }
  setup_io_ops.write_u8(0, port_fpu_clear_busy);
  port80_pause();
  setup_io_ops.write_u8(0, port_fpu_reset);
  port80_pause();
  // With every line of the secondary masked the open cascade line carries
  // nothing, so no line can interrupt from here on.
  setup_io_ops.write_u8(pic2_all_masked, port_pic2_mask);
  port80_pause();
  setup_io_ops.write_u8(pic1_all_but_cascade, port_pic1_mask);
  port80_pause();
  setup_load_idt(&setup_null_idt);
  setup_gdt_ptr.limit = sizeof(setup_gdt) - 1;
  setup_gdt_ptr.base = setup_linear_of(setup_gdt);
  setup_load_gdt(&setup_gdt_ptr);
  pm_switch_jump(setup_boot_params.hdr.code32_start, setup_linear_of(&setup_boot_params));
}

}  // namespace orvex
