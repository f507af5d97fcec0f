#pragma once
// The real-mode setup's machine for host tests: a scripted BIOS taking and
// returning register images, the first megabyte (plus the wrap area) as an
// arena with an A20 gate, the setup's segment inside it, and the final jump
// and halts made observable. Ports go to the live fake_port_bus; CPU
// instructions to fake_cpu. One machine at a time, reset by the constructor.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/setup/bios.h"
#include "orvex/types.h"

namespace orvex::test {

// Thrown by the fake setup_halt_forever and pm_switch_jump to end a run.
struct setup_halted {};
struct setup_jumped {
  u32 entry;
  u32 boot_params_linear;
};

struct bios_call {
  u8 vector;
  bios_regs in;
};

class fake_realmode {
 public:
  fake_realmode();
  ~fake_realmode();
  fake_realmode(const fake_realmode &) = delete;
  fake_realmode &operator=(const fake_realmode &) = delete;
  static fake_realmode &current();

  // A service answers by filling out (which starts as a copy of in, as a
  // BIOS that does nothing would leave the registers).
  using service = std::function<void(const bios_regs &in, bios_regs &out)>;
  // Keyed by vector and AH; a service with a full AX key wins.
  void on(u8 vector, u8 ah, service s) { by_ah_[key(vector, ah)] = std::move(s); }
  void on_ax(u8 vector, u16 ax, service s) { by_ax_[key(vector, ax)] = std::move(s); }
  std::vector<bios_call> calls;
  std::vector<bios_call> calls_to(u8 vector, u16 ax_or_ah, bool full_ax = false) const;
  // What the teletype service (int 0x10 AH 0x0E) showed.
  std::string teletype;

  // The setup's segment and its stack pointer.
  u16 segment = 0x1000;
  u16 fs = 0x2222, gs = 0x3333;
  u32 stack_pointer = 0xFFF0;

  // Linear memory; with A20 closed, addresses wrap at 1 MiB.
  std::vector<u8> memory;
  bool a20 = false;
  u32 wrap(u32 linear) const { return a20 ? linear : linear & 0xF'FFFF; }
  u8 *linear(u32 address) { return memory.data() + wrap(address); }
  u8 *in_segment(u32 offset) { return linear(u32{segment} * 16 + offset); }
  void put_text(u32 address, const std::string &text);
  // Words at any (odd) address, as the BIOS data area holds them.
  void put_u16(u32 address, u16 value);
  u16 get_u16(u32 address);

  // Host pointers the setup handed out as segment offsets (its own data).
  u32 offset_of(const void *p);
  void *pointer_at(u32 offset);
  // A buffer the BIOS writes to: the setup's own data or the arena.
  u8 *buffer(u16 segment, u32 offset);

  unsigned halts = 0;
  unsigned realmode_swtch_calls = 0;
  u32 realmode_swtch_target = 0;
  unsigned interrupts_disabled = 0;
  std::vector<std::pair<u16, u32>> descriptor_loads;  // (limit, base): IDT then GDT

  void dispatch(u8 vector, const bios_regs &in, bios_regs *out);

 private:
  static u32 key(u8 vector, u16 code) { return u32{vector} << 16 | code; }
  std::map<u32, service> by_ah_, by_ax_;
  std::vector<const void *> handed_;
};

// setup_io_ops entries over the live fake_port_bus.
void fake_realmode_use_port_bus();

}  // namespace orvex::test
