// The memory map from E820, E801 and AH=88h, with scripted BIOS answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/setup/bios_probes.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

// The caller passes this signature in EDX, and the BIOS must return it in EAX with each entry.
constexpr u32 smap = 0x534D'4150;

class memory_map_test : public realmode_test {
 protected:
  // Answers E820 from a list: entry i for continuation i; the last answer
  // carries continuation `last_continuation`.
  void script_e820(std::vector<boot_e820_entry> entries, u32 last_continuation = 0, int no_smap_at = -1,
                   bool carry_after_last = false) {
    // The arguments are captured by value because the handler runs long after this function has
    // returned.
    machine.on_ax(0x15, 0xE820, [=, this](const bios_regs &in, bios_regs &out) {
      EXPECT_EQ(in.edx, smap);
      EXPECT_EQ(in.cx, 20);
      EXPECT_EQ(in.es, machine.segment);
      EXPECT_EQ(in.ds, machine.segment);
      EXPECT_EQ(in.fs, machine.fs);
      EXPECT_EQ(in.gs, machine.gs);
      EXPECT_EQ(in.eflags, 1u);  // carry preset: a silent service reads as failed
      // The continuation value serves as the index into the list. It starts at zero and is
      // whatever the previous answer returned.
      const u32 i = in.ebx;
      if (i >= entries.size()) {
        // A continuation past the list, such as 7, gets no entry, and the carry flag is then the
        // only sign that the map has ended.
        out.eflags = carry_after_last ? 1 : 0;
        return;
      }
      std::memcpy(machine.buffer(in.es, in.di), &entries[i], sizeof(boot_e820_entry));
      out.eflags = 0;
      // At the chosen index the entry is written and carry is clear, but the signature is gone.
      out.eax = static_cast<int>(i) == no_smap_at ? 0 : smap;
      out.ebx = i + 1 < entries.size() ? i + 1 : last_continuation;
      out.ecx = 20;
    });
  }
  // Despite the name there are three ranges: low memory, memory from 1 MiB, and a reserved one
  // ending at 4 GiB.
  const std::vector<boot_e820_entry> two = {{0, 0x9FC00, 1}, {0x100000, 0xFF00000, 1}, {0xFFFC0000, 0x40000, 2}};
};

TEST_F(memory_map_test, e820_continuation_zero_keeps_the_last_entry) {
  script_e820(two);
  memory_map_collect();
  ASSERT_EQ(setup_boot_params.e820_entries, 3);
  EXPECT_EQ(setup_boot_params.e820_table[1].addr, 0x100000u);
  EXPECT_EQ(setup_boot_params.e820_table[2].type, 2u);
  // The third answer returns continuation zero along with a valid entry, so that entry is stored
  // and no fourth call follows.
  EXPECT_EQ(machine.calls_to(0x15, 0xE820, true).size(), 3u);
}

TEST_F(memory_map_test, e820_carry_after_the_last_keeps_all_so_far) {
  script_e820(two, /*last_continuation=*/7, -1, /*carry_after_last=*/true);
  memory_map_collect();
  EXPECT_EQ(setup_boot_params.e820_entries, 3);
  // The last entry returns continuation 7, so a fourth call is made. It fails with carry and adds
  // nothing.
  EXPECT_EQ(machine.calls_to(0x15, 0xE820, true).size(), 4u);
}

TEST_F(memory_map_test, e820_losing_the_signature_discards_the_map_but_not_the_rest) {
  // The signature is lost at the third entry, and the two good entries before it are dropped as
  // well.
  script_e820(two, 0, /*no_smap_at=*/2);
  machine.on_ax(0x15, 0xE801, [](const bios_regs &, bios_regs &out) {
    out.eflags = 0;
    out.ax = out.cx = 0x3C00;
    out.bx = out.dx = 0x0EFE;
  });
  machine.on(0x15, 0x88, [](const bios_regs &, bios_regs &out) { out.ax = 0xFC00; });
  memory_map_collect();
  EXPECT_EQ(setup_boot_params.e820_entries, 0);
  // BX counts 64 KiB blocks above 16 MiB and AX the KiB below: 0x0EFE * 64 + 0x3C00 = 245632 +
  // 15360 = 260992.
  EXPECT_EQ(setup_boot_params.alt_mem_k, 260992u);
  EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0xFC00);
}

TEST_F(memory_map_test, e820_stops_at_128_entries) {
  machine.on_ax(0x15, 0xE820, [](const bios_regs &in, bios_regs &out) {
    out.eflags = 0;
    out.eax = smap;
    // The continuation never returns to zero, so only the size of the table can end the loop.
    out.ebx = in.ebx + 1;
  });
  memory_map_collect();
  EXPECT_EQ(setup_boot_params.e820_entries, 128);
  EXPECT_EQ(machine.calls_to(0x15, 0xE820, true).size(), 128u);
}

TEST_F(memory_map_test, e801_answers) {
  struct {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 want;
  } cases[] = {
      {0, 0, 0x3C00, 0x100, false, 31744},  // CX/DX take over from AX/BX
      {0x3C01, 0, 0, 0, false, 0},          // above 15 MiB: bogus
      {0x2000, 0x55, 0, 0, false, 0x2000},  // below 15 MiB: AX alone
      {0x3C00, 2, 0, 0, true, 0},           // carry: no answer
  };
  for (const auto &c : cases) {
    // Zeroed for each case, so that a refused answer cannot pass on the value of the case before.
    setup_boot_params.alt_mem_k = 0;
    machine.on_ax(0x15, 0xE801, [&](const bios_regs &, bios_regs &out) {
      out.eflags = c.carry ? 1 : 0;
      out.ax = c.ax;
      out.bx = c.bx;
      out.cx = c.cx;
      out.dx = c.dx;
    });
    memory_map_collect();
    EXPECT_EQ(setup_boot_params.alt_mem_k, c.want) << c.ax << " " << c.cx;
  }
}

TEST_F(memory_map_test, ah88_is_stored_whatever_the_carry) {
  machine.on(0x15, 0x88, [](const bios_regs &, bios_regs &out) {
    out.eflags = 1;
    out.ax = 0x1234;
  });
  memory_map_collect();
  EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0x1234);
}

TEST_F(memory_map_test, keyboard_ist_and_the_mode_hint) {
  machine.on(0x16, 0x02, [](const bios_regs &, bios_regs &out) { out.al = 0x20; });
  machine.on_ax(0x15, 0xE980, [](const bios_regs &in, bios_regs &out) {
    EXPECT_EQ(in.edx, 0x4753'4943u);
    out.eax = 0x8680;
    out.ebx = 1;
    out.ecx = 2;
    out.edx = 3;
    out.eflags = 1;  // stored all the same
  });
  bios_mode_hint();
  keyboard_collect();
  ist_collect();
  EXPECT_EQ(setup_boot_params.kbd_status, 0x20);
  // EAX is stored as the signature and EDX as the performance level, even though the call came
  // back with carry set.
  EXPECT_EQ(setup_boot_params.ist_info.signature, 0x8680u);
  EXPECT_EQ(setup_boot_params.ist_info.perf_level, 3u);
  const auto hint = machine.calls_to(0x15, 0xEC00, true);
  ASSERT_EQ(hint.size(), 1u);
  EXPECT_EQ(hint[0].in.bx, 2);
  const auto rate = machine.calls_to(0x16, 0x0305, true);
  ASSERT_EQ(rate.size(), 1u);
  // BX zero asks for the shortest delay and the fastest repeat.
  EXPECT_EQ(rate[0].in.bx, 0);
}

}  // namespace
}  // namespace orvex::test
