/*
 * Asks the BIOS for memory, keyboard and IST data and stores the answers in setup_boot_params.
 * Each query starts from a freshly reset register image, makes its calls through bios_trap_call
 * and copies out the result. The three memory queries fill separate fields, so a failure in one
 * does not stop the others.
 */
#include "boot/setup/bios_probes.h"

#include "boot/setup/bios.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"

namespace orvex {
namespace {

constexpr u32 smap_signature = 0x534D'4150;  // "SMAP"
constexpr u32 ist_signature = 0x4753'4943;
constexpr u16 e801_low_limit_k = 0x3C00;     // 15 MiB below the 16 MiB line
constexpr u32 e801_block_k = 64;
constexpr u16 bios_long_mode_hint = 2;

// The BIOS writes each answer here; it is never cleared between calls.
boot_e820_entry e820_transfer;

// EBX carries the BIOS's continuation value from call to call, and 0 ends the map. Carry also ends
// it but keeps the entries gathered so far.
void e820_collect() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ax = 0xE820;
  in.cx = sizeof(boot_e820_entry);
  in.edx = smap_signature;
  in.di = static_cast<u16>(setup_offset_of(&e820_transfer));
  in.ebx = 0;
  u32 count = 0;
  do {
    bios_trap_call(bios_int_system, &in, &out);
    in.ebx = out.ebx;
    if (bios_carry(out))
      break;
    // A map that stops carrying the signature part-way is discarded whole.
    if (out.eax != smap_signature) {
      count = 0;
      break;
    }
    setup_boot_params.e820_table[count++] = e820_transfer;
  } while (in.ebx != 0 && count < boot_e820_max_entries);
  setup_boot_params.e820_entries = static_cast<u8>(count);
}

// Leaves alt_mem_k untouched on carry or an implausible low size.
void e801_collect() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ax = 0xE801;
  bios_trap_call(bios_int_system, &in, &out);
  if (bios_carry(out))
    return;
  u16 low = out.ax, high = out.bx;
  // Some BIOSes answer in CX and DX instead of AX and BX, so that pair wins when either is
  // nonzero.
  if (out.cx || out.dx) {
    low = out.cx;
    high = out.dx;
  }
  if (low > e801_low_limit_k)
    return;
  // The high blocks count only if memory reaches 16 MiB without a hole. With low 0x3C00 and high
  // 1792 the sum is 1792 * 64 + 15360 = 130048 KiB.
  setup_boot_params.alt_mem_k = low == e801_low_limit_k ? u32{high} * e801_block_k + low : low;
}

void ext88_collect() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ah = 0x88;
  bios_trap_call(bios_int_system, &in, &out);
  setup_boot_params.screen_info.ext_mem_k = out.ax;
}

}  // namespace

void bios_mode_hint() {
  bios_regs in;
  bios_regs_reset(&in);
  in.ax = 0xEC00;
  in.bx = bios_long_mode_hint;
  bios_trap_call(bios_int_system, &in, nullptr);
}

void memory_map_collect() {
  e820_collect();
  e801_collect();
  ext88_collect();
}

void keyboard_collect() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ah = 0x02;
  bios_trap_call(bios_int_keyboard, &in, &out);
  setup_boot_params.kbd_status = out.al;
  bios_regs_reset(&in);
  in.ax = 0x0305;  // shortest delay, fastest repeat
  in.bx = 0;
  bios_trap_call(bios_int_keyboard, &in, nullptr);
}

void ist_collect() {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ax = 0xE980;
  in.edx = ist_signature;
  bios_trap_call(bios_int_system, &in, &out);
  ist_info &ist = setup_boot_params.ist_info;
  ist.signature = out.eax;
  ist.command = out.ebx;
  ist.event = out.ecx;
  ist.perf_level = out.edx;
}

}  // namespace orvex
