/*
 * Stands in for the machine under the real-mode setup by serving its seam functions from the
 * single live fake_realmode. BIOS traps go through dispatch, far accesses and segment offsets
 * resolve into the memory arena or to handed-out host objects, and the remaining calls mostly
 * leave counters or recorded values for the test to inspect. The final jump and the halt throw,
 * which hands control back to the test. A fake_realmode must be alive before setup code runs, and
 * port access also needs a live fake_port_bus.
 */
#include "tests/support/fake_realmode.h"

#include <cstring>
#include <stdexcept>

#include "boot/setup/machine.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_port_bus.h"

namespace orvex::test {
namespace {

fake_realmode *active = nullptr;
// The highest real-mode address, 0xFFFF:0xFFFF, is linear 0x10FFEF, so every segment and offset
// pair lands inside the arena.
constexpr u32 arena_size = 0x11'0000;  // the first megabyte and the wrap area above it
// The setup's own data is handed out at these offsets, one slot per object.
constexpr u32 handed_base = 0xC000;
// An object must fit in one slot, because an offset 0x200 or more past its start no longer
// resolves to it. Sixteen slots cover offsets 0xC000 to 0xDFFF, below the default stack pointer.
constexpr u32 handed_slot = 0x200;
constexpr u32 handed_slots = 16;

}  // namespace

fake_realmode::fake_realmode() : memory(arena_size, 0) {
  if (active != nullptr)
    throw std::logic_error("one fake_realmode at a time");
  active = this;
}

fake_realmode::~fake_realmode() { active = nullptr; }

fake_realmode &fake_realmode::current() {
  if (active == nullptr)
    throw std::logic_error("no fake_realmode is alive");
  return *active;
}

void fake_realmode::put_text(u32 address, const std::string &text) {
  // The extra byte copies the terminating NUL.
  std::memcpy(linear(address), text.c_str(), text.size() + 1);
}

void fake_realmode::put_u16(u32 address, u16 value) { std::memcpy(linear(address), &value, sizeof(value)); }

u16 fake_realmode::get_u16(u32 address) {
  u16 value;
  std::memcpy(&value, linear(address), sizeof(value));
  return value;
}

// Gives a pointer the same offset each time it is asked for: the first object gets 0xC000, the
// second 0xC200. Matching is by exact address, so a pointer into the middle of a known object
// takes a slot of its own.
u32 fake_realmode::offset_of(const void *p) {
  for (u32 i = 0; i < handed_.size(); ++i) {
    if (handed_[i] == p)
      return handed_base + i * handed_slot;
  }
  if (handed_.size() == handed_slots)
    throw std::logic_error("fake_realmode: too many objects handed out");
  handed_.push_back(p);
  return handed_base + static_cast<u32>(handed_.size() - 1) * handed_slot;
}

void *fake_realmode::pointer_at(u32 offset) {
  if (offset >= handed_base) {
    // Reverses offset_of and keeps the distance into the object: 0xC210 is slot 1, byte 0x10.
    // Offsets in slots not handed out yet fall through to the arena.
    const u32 i = (offset - handed_base) / handed_slot;
    if (i < handed_.size())
      return const_cast<u8 *>(static_cast<const u8 *>(handed_[i])) + (offset - handed_base) % handed_slot;
  }
  return in_segment(offset);
}

u8 *fake_realmode::buffer(u16 seg, u32 offset) {
  // Handed-out objects are visible only through the setup's own segment value. With segment
  // 0x1000, 0x1000:0xC000 can name an object, while 0x1C00:0x0000, the same linear address,
  // reaches the arena.
  if (seg == segment)
    return static_cast<u8 *>(pointer_at(offset & 0xFFFF));
  return linear(u32{seg} * 16 + (offset & 0xFFFF));
}

std::vector<bios_call> fake_realmode::calls_to(u8 vector, u16 code, bool full_ax) const {
  std::vector<bios_call> out;
  for (const bios_call &c : calls) {
    if (c.vector == vector && (full_ax ? c.in.ax == code : c.in.ah == code))
      out.push_back(c);
  }
  return out;
}

void fake_realmode::dispatch(u8 vector, const bios_regs &in, bios_regs *out) {
  // The call is logged before its service runs, so a service that inspects calls finds its own
  // call last.
  calls.push_back({vector, in});
  // Services work on a separate copy, so in stays intact while they run even if the caller passes
  // the same registers as out.
  bios_regs result = in;
  if (auto s = by_ax_.find(key(vector, in.ax)); s != by_ax_.end()) {
    s->second(in, result);
  } else if (auto t = by_ah_.find(key(vector, in.ah)); t != by_ah_.end()) {
    // The built-in teletype capture applies only when no service is scripted for the call; a
    // scripted one must fill teletype itself if the test wants the text.
    t->second(in, result);
  } else if (vector == bios_int_video && in.ah == 0x0E) {
    teletype.push_back(static_cast<char>(in.al));
  }
  if (out != nullptr)
    *out = result;
}

namespace {

// The bus is looked up on every access, so the table can be installed before a bus exists, but one
// must be alive when a port is touched.
u8 bus_in8(u16 port) { return fake_port_bus::current()->in8(port); }
void bus_out8(u8 value, u16 port) { fake_port_bus::current()->out8(port, value); }
void bus_out16(u16 value, u16 port) { fake_port_bus::current()->out16(port, value); }

}  // namespace

void fake_realmode_use_port_bus() { setup_io_ops = {bus_in8, bus_out8, bus_out16}; }

}  // namespace orvex::test

// ------------------------------------------------- the seam, served by the fake

namespace orvex {

using test::fake_realmode;

extern "C" void bios_trap_call(u8 vector, const bios_regs *in, bios_regs *out) {
  fake_realmode::current().dispatch(vector, *in, out);
}

u8 setup_port_in8(u16 port) { return test::fake_port_bus::current()->in8(port); }
void setup_port_out8(u8 value, u16 port) { test::fake_port_bus::current()->out8(port, value); }
void setup_port_out16(u16 value, u16 port) { test::fake_port_bus::current()->out16(port, value); }

u16 setup_segment() { return fake_realmode::current().segment; }
u16 setup_fs() { return fake_realmode::current().fs; }
u16 setup_gs() { return fake_realmode::current().gs; }
u32 setup_offset_of(const void *p) { return fake_realmode::current().offset_of(p); }
void *setup_pointer_at(u32 offset) { return fake_realmode::current().pointer_at(offset); }
u32 setup_stack_pointer() { return fake_realmode::current().stack_pointer; }

namespace {
// Widening before the multiplication keeps bit 20: 0xFFFF:0x0010 gives 0x100000, which linear
// wraps to 0 while A20 is closed.
u8 *far(u16 segment, u16 offset) { return fake_realmode::current().linear(u32{segment} * 16 + offset); }
}  // namespace

u8 far_read_u8(u16 segment, u16 offset) { return *far(segment, offset); }
u16 far_read_u16(u16 segment, u16 offset) {
  u16 v;
  // memcpy because far addresses may be odd, where a direct u16 load would be misaligned.
  std::memcpy(&v, far(segment, offset), sizeof(v));
  return v;
}
u32 far_read_u32(u16 segment, u16 offset) {
  u32 v;
  std::memcpy(&v, far(segment, offset), sizeof(v));
  return v;
}
void far_write_u16(u16 segment, u16 offset, u16 value) { std::memcpy(far(segment, offset), &value, sizeof(value)); }
void far_write_u32(u16 segment, u16 offset, u32 value) { std::memcpy(far(segment, offset), &value, sizeof(value)); }

void setup_cpu_pause() {}
void setup_disable_interrupts() { fake_realmode::current().interrupts_disabled++; }
// IDT and GDT loads share one list, so the order of its entries is the order in which the setup
// loaded them.
void setup_load_idt(const setup_desc_ptr *p) { fake_realmode::current().descriptor_loads.push_back({p->limit, p->base}); }
void setup_load_gdt(const setup_desc_ptr *p) { fake_realmode::current().descriptor_loads.push_back({p->limit, p->base}); }

void setup_call_realmode_swtch(u32 far_pointer) {
  fake_realmode::current().realmode_swtch_calls++;
  fake_realmode::current().realmode_swtch_target = far_pointer;
}

// The real jump does not come back, so the throw keeps the caller from running on; it carries both
// arguments for the test to check.
extern "C" void pm_switch_jump(u32 entry, u32 boot_params_linear) { throw test::setup_jumped{entry, boot_params_linear}; }

void setup_halt_forever() {
  fake_realmode::current().halts++;
  throw test::setup_halted{};
}

}  // namespace orvex
