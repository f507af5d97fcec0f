// Opening A20 (already open, the BIOS late, the keyboard controller, the fast
// gate) and the wrap-around probe, over a modelled gate.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/setup/pm_switch.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

// Models the A20 gate as one flag, machine.a20, that port accesses can set, and runs the
// gate-opening code against it. The boolean members choose which method works in a test: the BIOS
// taking effect late, the keyboard controller or the fast gate. With none of them set the gate
// stays closed and no controller answers. The tests then check the result together with the logged
// port writes and BIOS calls, so they also show which methods were not tried.
class a20_test : public realmode_test {
 protected:
  a20_test() {
    bus.read_device = [this](u16 port, u8 *value) {
      if (port == 0x64) {
        // The gate opens on a status read after the BIOS call, not in the call itself, so a probe
        // straight after the BIOS still finds it closed.
        if (bios_opens_late && bios_called)
          machine.a20 = true;
        if (!kbc_present)
          return false;  // 0xFF: nobody there
        *value = kbc_status;
        return true;
      }
      if (port == 0x92) {
        *value = port92;
        return true;
      }
      return false;
    };
    bus.on_access = [this](const port_access &a) {
      if (a.kind != port_access::out8)
        return;
      // A byte sent to port 0x60 has meaning only through the command before it, so the last
      // command is kept for the check below.
      if (a.port == 0x64)
        kbc_command = static_cast<u8>(a.value);
      if (a.port == 0x60 && kbc_command == 0xD1 && (a.value & 0x02) && kbc_opens)
        machine.a20 = true;
      if (a.port == 0x92 && (a.value & 0x02) && fast_gate_opens)
        machine.a20 = true;
    };
    // The BIOS handler only notes that it was called; the gate does not move here.
    machine.on_ax(0x15, 0x2401, [this](const bios_regs &, bios_regs &) { bios_called = true; });
  }
  std::vector<port_access> writes_to(u16 port) {
    std::vector<port_access> out;
    for (const port_access &a : bus.accesses_to(port, 1))
      if (a.kind == port_access::out8)
        out.push_back(a);
    return out;
  }
  bool kbc_present = false, kbc_opens = false, fast_gate_opens = false, bios_opens_late = false, bios_called = false;
  u8 kbc_status = 0, kbc_command = 0, port92 = 0x01;
};

TEST_F(a20_test, the_probe_sees_the_wrap_and_restores_the_word) {
  // A recognisable pattern in the word the probe works on would expose a test value left behind.
  std::memcpy(machine.linear(0x200), "\x11\x22\x33\x44", 4);
  EXPECT_EQ(a20_wraparound_probe(32), 0u);
  machine.a20 = true;
  EXPECT_NE(a20_wraparound_probe(32), 0u);
  EXPECT_EQ(std::memcmp(machine.linear(0x200), "\x11\x22\x33\x44", 4), 0);
}

TEST_F(a20_test, already_open_touches_nothing) {
  machine.a20 = true;
  EXPECT_EQ(a20_open_gate(), 0);
  EXPECT_TRUE(machine.calls.empty());
  // Port 0x80 is the customary I/O delay port, so accesses to it do not count as touching the
  // gate.
  for (const port_access &a : bus.log)
    EXPECT_EQ(a.port, 0x80);
}

TEST_F(a20_test, a_bios_that_opens_late_is_caught_after_the_controller_wait) {
  bios_opens_late = true;
  EXPECT_EQ(a20_open_gate(), 0);
  EXPECT_EQ(machine.calls_to(0x15, 0x2401, true).size(), 1u);
  EXPECT_TRUE(writes_to(0x64).empty());
  EXPECT_TRUE(writes_to(0x92).empty());
}

TEST_F(a20_test, an_absent_controller_gives_up_after_32_reads_of_ff) {
  EXPECT_EQ(kbc_wait_input_clear(), -1);
  EXPECT_EQ(bus.accesses_to(0x64, 1).size(), 32u);
}

TEST_F(a20_test, a_full_output_buffer_is_drained) {
  kbc_present = true;
  int reads = 0;
  // Replaces the fixture's device: three status reads report a full output buffer (bit 0), and
  // each must be answered by one read of port 0x60.
  bus.read_device = [&](u16 port, u8 *value) {
    if (port != 0x64)
      return false;
    *value = reads++ < 3 ? 0x01 : 0x00;
    return true;
  };
  EXPECT_EQ(kbc_wait_input_clear(), 0);
  EXPECT_EQ(bus.accesses_to(0x60, 1).size(), 3u);
}

TEST_F(a20_test, the_keyboard_controller_opens_it) {
  kbc_present = kbc_opens = true;
  EXPECT_EQ(a20_open_gate(), 0);
  const auto cmd = writes_to(0x64);
  ASSERT_EQ(cmd.size(), 2u);
  EXPECT_EQ(cmd[0].value, 0xD1);
  EXPECT_EQ(cmd[1].value, 0xFF);
  ASSERT_EQ(writes_to(0x60).size(), 1u);
  // 0xDF has bit 1 set, which opens the gate in the model, and bit 0 set, which keeps the
  // controller's reset line inactive.
  EXPECT_EQ(writes_to(0x60)[0].value, 0xDF);
  EXPECT_TRUE(writes_to(0x92).empty());
}

TEST_F(a20_test, the_fast_gate_never_sets_the_reset_bit) {
  fast_gate_opens = true;
  EXPECT_EQ(a20_open_gate(), 0);
  const auto gate = writes_to(0x92);
  ASSERT_EQ(gate.size(), 1u);
  // The port reads 0x01 here, so setting bit 1 alone would write 0x03 and reset the machine; bit 0
  // has to be cleared, giving 0x02.
  EXPECT_EQ(gate[0].value, 0x02);
  EXPECT_TRUE(writes_to(0x64).empty());
}

}  // namespace
}  // namespace orvex::test
