// setup_main16: boot_params from the loader's header, the command line and
// the BIOS, then the switch to protected mode.
#include "boot/lib/string.h"
#include "boot/setup/bios.h"
#include "boot/setup/bios_probes.h"
#include "boot/setup/cmdline_query.h"
#include "boot/setup/console.h"
#include "boot/setup/cpu_check.h"
#include "boot/setup/early_serial.h"
#include "boot/setup/machine.h"
#include "boot/setup/pm_switch.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video.h"
#include "orvex/setup_layout.h"

namespace orvex {

boot_params setup_boot_params;
setup_io_ops_table setup_io_ops;
u32 setup_serial_base;
// Both start at the end of the setup image (an empty heap); they are set
// here, not left to the zeroed data, so the heap is never [0, 0).
u32 setup_heap_next = setup_image_end;
u32 setup_heap_end = setup_image_end;

namespace {

// The old command-line protocol: a magic word and an offset in the first
// sector of the segment.
constexpr u16 old_cmdline_magic_offset = 0x20;
constexpr u16 old_cmdline_offset_offset = 0x22;
constexpr u16 old_cmdline_magic = 0xA33F;
constexpr u32 old_cmdline_high_segment = 0x9000;
constexpr int ist_min_level = 6;

void old_cmdline_protocol() {
  setup_header &hdr = setup_boot_params.hdr;
  if (hdr.cmd_line_ptr != 0)
    return;
  const u16 segment = setup_segment();
  if (far_read_u16(segment, old_cmdline_magic_offset) != old_cmdline_magic)
    return;
  const u16 offset = far_read_u16(segment, old_cmdline_offset_offset);
  const u32 base = offset < hdr.setup_move_size ? segment : old_cmdline_high_segment;
  hdr.cmd_line_ptr = base * 16 + offset;
}

void heap_end_from_loader() {
  const setup_header &hdr = setup_boot_params.hdr;
  if (!(hdr.loadflags & loadflags_can_use_heap)) {
    text_print("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  const u32 declared = u32{hdr.heap_end_ptr} + setup_heap_end_bias;
  const u32 below_stack = setup_stack_pointer() - setup_stack_reserve;
  setup_heap_end = declared < below_stack ? declared : below_stack;
}

}  // namespace

void bios_regs_reset(bios_regs *r) {
  memset(r, 0, sizeof(*r));
  r->eflags = bios_flag_carry;
  r->ds = r->es = setup_segment();
  r->fs = setup_fs();
  r->gs = setup_gs();
}

void setup_state_reset() {
  memset(&setup_boot_params, 0, sizeof(setup_boot_params));
  memset(&setup_cpu, 0, sizeof(setup_cpu));
  setup_serial_base = 0;
  setup_heap_next = setup_heap_end = setup_image_end;
  video_state_reset();
}

bool setup_heap_free(u32 bytes) { return static_cast<s32>(setup_heap_end - setup_heap_next) >= static_cast<s32>(bytes); }

u32 setup_heap_take(u32 count, u32 size, u32 alignment) {
  const u32 at = (setup_heap_next + alignment - 1) & ~(alignment - 1);
  setup_heap_next = at + count * size;
  return at;
}

extern "C" [[noreturn]] void setup_main16() {
  setup_io_ops = {setup_port_in8, setup_port_out8, setup_port_out16};
  memcpy(&setup_boot_params.hdr, setup_pointer_at(setup_header_offset), setup_header_size);
  old_cmdline_protocol();
  early_console_pick();
  if (!setup_cmdline_readable() || setup_cmdline_flag("debug"))
    text_print("early console in setup code\n");
  heap_end_from_loader();
  if (cpu_fitness_report() != 0) {
    text_print("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup_halt_forever();
  }
  bios_mode_hint();
  memory_map_collect();
  keyboard_collect();
  if (static_cast<int>(setup_cpu.cpu_level) >= ist_min_level)
    ist_collect();
  edd_disk_survey();
  video_mode_select();
  pm_switch_prepare();
}

}  // namespace orvex
