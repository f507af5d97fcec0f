// Opening the A20 gate: already open, the BIOS, the keyboard controller,
// then the fast gate, each judged only by the wrap-around probe.
#include "boot/setup/bios.h"
#include "boot/setup/machine.h"
#include "boot/setup/pm_switch.h"

namespace orvex {
namespace {

constexpr u16 port_delay = 0x80;
constexpr u16 port_kbc_data = 0x60;
constexpr u16 port_kbc_status = 0x64;
constexpr u16 port_fast_a20 = 0x92;
constexpr u8 kbc_output_full = 0x01;
constexpr u8 kbc_input_full = 0x02;
// Reads from an unpopulated port usually return all ones, so 0xFF stands for a missing controller
// once it has been seen kbc_absent_reads times.
constexpr u8 kbc_absent = 0xFF;
constexpr u32 kbc_rounds = 100000;
constexpr u32 kbc_absent_reads = 32;
constexpr u8 kbc_write_output_port = 0xD1;
constexpr u8 kbc_output_a20_on = 0xDF;
constexpr u8 kbc_null_command = 0xFF;
constexpr u8 fast_a20_on = 0x02;
constexpr u8 fast_a20_reset = 0x01;
constexpr u32 a20_attempts = 255;
constexpr u32 short_probe = 32;
constexpr u32 long_probe = 0x20'0000;
// 0000:0200 and its alias one megabyte up, FFFF:0210.
constexpr u16 probe_low_segment = 0x0000;
constexpr u16 probe_low_offset = 0x0200;
constexpr u16 probe_high_segment = 0xFFFF;
constexpr u16 probe_high_offset = 0x0210;

bool a20_open(u32 rounds) { return a20_wraparound_probe(rounds) != 0; }

// Waits before each byte so the controller has taken the previous one. The wait results are
// dropped because a20_open_gate() probes memory afterwards anyway.
void kbc_open_a20() {
  kbc_wait_input_clear();
  setup_io_ops.write_u8(kbc_write_output_port, port_kbc_status);
  kbc_wait_input_clear();
  setup_io_ops.write_u8(kbc_output_a20_on, port_kbc_data);
  kbc_wait_input_clear();
  setup_io_ops.write_u8(kbc_null_command, port_kbc_status);
  kbc_wait_input_clear();
}

}  // namespace

void port80_pause() { setup_io_ops.write_u8(0, port_delay); }

// Returns 0 once the input buffer is empty with no output pending, and -1 when the controller
// seems absent or the rounds run out.
int kbc_wait_input_clear() {
  u32 absent_reads = 0;
  for (u32 round = 0; round < kbc_rounds; ++round) {
    port80_pause();
    const u8 status = setup_io_ops.read_u8(port_kbc_status);
    // The count is a total, not a run. 0xFF also has the output-full bit set, so the first 31 such
    // reads go on to the drain below.
    if (status == kbc_absent && ++absent_reads == kbc_absent_reads)
      return -1;
    if (status & kbc_output_full) {
      port80_pause();
      setup_io_ops.read_u8(port_kbc_data);
    } else if (!(status & kbc_input_full)) {
      return 0;
    }
  }
  return -1;
}

// While the gate is closed both addresses reach the same memory, so the alias shows each value
// just written. The value changes every round, so a chance match cannot last. On a difference the
// XOR is nonzero: counter 6 against seen 5 returns 3.
u32 a20_wraparound_probe(u32 rounds) {
  const u32 saved = far_read_u32(probe_low_segment, probe_low_offset);
  u32 counter = saved;
  u32 result = 0;
  for (u32 i = 0; i < rounds; ++i) {
    far_write_u32(probe_low_segment, probe_low_offset, ++counter);
    port80_pause();
    const u32 seen = far_read_u32(probe_high_segment, probe_high_offset);
    if (seen != counter) {
      result = seen ^ counter;
      break;
    }
  }
  // This dword lies in the real-mode interrupt vector table, so it must be put back before
  // returning.
  far_write_u32(probe_low_segment, probe_low_offset, saved);
  return result;
}

int a20_open_gate() {
  for (u32 attempt = 0; attempt < a20_attempts; ++attempt) {
    if (a20_open(short_probe))
      return 0;
    bios_regs in;
    bios_regs_reset(&in);
    in.ax = 0x2401;
    bios_trap_call(bios_int_system, &in, nullptr);
    if (a20_open(short_probe))
      return 0;
    const int kbc = kbc_wait_input_clear();
    if (a20_open(short_probe))
      return 0;  // the BIOS call took effect late
    if (kbc == 0) {
      kbc_open_a20();
      // The gate may open some time after the command, hence the far longer probe.
      if (a20_open(long_probe))
        return 0;
    }
    const u8 v = setup_io_ops.read_u8(port_fast_a20);
    // Bit 0 of this port resets the machine, so it is written as 0 whatever was read; the
    // remaining bits are kept.
    setup_io_ops.write_u8(static_cast<u8>((v & ~fast_a20_reset) | fast_a20_on), port_fast_a20);
    if (a20_open(long_probe))
      return 0;
  }
  return -1;
}

}  // namespace orvex
