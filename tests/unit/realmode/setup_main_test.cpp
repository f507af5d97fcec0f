// The main sequence end to end over the fakes: the header copy, the
// command-line protocols, the heap rules per loader, the refusal and the
// final jump with its descriptor tables and masked interrupt lines.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/setup/machine.h"
#include "orvex/setup_layout.h"
#include "tests/unit/realmode/realmode_fixture.h"

extern "C" void setup_main16();

namespace orvex::test {
namespace {

constexpr u32 needed_edx = 0x0700'8169;

class setup_main_test : public realmode_test {
 protected:
  setup_main_test() {
    // The A20 line is open from the start, so the sequence need not go through the ways of
    // enabling it.
    machine.a20 = true;
    fake_cpu().set_vendor(7, "AuthenticAMD");
    fake_cpu().set_cpuid_leaf(1, {0xF60, 0, 0, needed_edx});
    fake_cpu().set_cpuid_leaf(0x8000'0000, {0x8000'0008, 0, 0, 0});
    fake_cpu().set_cpuid_leaf(0x8000'0001, {0, 0, 0, 1u << 29});
    // A BIOS that reports one RAM entry and a VGA.
    machine.on_ax(0x15, 0xE820, [this](const bios_regs &in, bios_regs &out) {
      const boot_e820_entry e = {0x100000, 0x1000000, 1};
      std::memcpy(machine.buffer(in.es, in.di), &e, sizeof(e));
      out.eflags = 0;
      out.eax = 0x534D'4150;
      // Continuation zero with the first answer ends the map, which is why e820_entries is 1
      // later.
      out.ebx = 0;
    });
    // AL 0x1A says that the display combination call is supported, which marks the adapter as a
    // VGA.
    machine.on_ax(0x10, 0x1A00, [](const bios_regs &, bios_regs &out) { out.al = 0x1A; });
    machine.on_ax(0x10, 0x1200, [](const bios_regs &, bios_regs &out) { out.bx = 0x0003; });
    machine.on(0x10, 0x0F, [](const bios_regs &, bios_regs &out) {
      out.al = 3;
      out.ah = 80;
    });
    // BIOS data area fields: 80 columns at 0x44A, the last row number at 0x484 and the font height
    // at 0x485. A last row of 24 becomes 25 lines.
    machine.put_u16(0x44A, 80);
    *machine.linear(0x484) = 24;
    machine.put_u16(0x485, 16);
    // boot_params is cleared again, so its header can only come from the copy that setup_main16
    // makes.
    setup_state_reset();
  }
  // Runs the sequence to its end: true when it jumped, false when it halted.
  bool run() {
    // The fakes throw at the final jump and at the halt, because neither may return to the caller.
    // The exception carries the entry point and the boot_params address.
    try {
      setup_main16();
    } catch (const setup_jumped &j) {
      jump = j;
      return true;
    } catch (const setup_halted &) {
      return false;
    }
    // Getting here means that neither exception was thrown, which is a failure of its own and not
    // a halt.
    ADD_FAILURE() << "setup_main16 returned";
    return false;
  }
  setup_jumped jump{};
};

TEST_F(setup_main_test, hands_over_to_the_32_bit_entry) {
  set_cmdline("quiet");
  // Set in the loaded header alone, so seeing it at the jump proves that the header was copied and
  // used.
  loaded_header().code32_start = 0x20'0000;
  ASSERT_TRUE(run());
  EXPECT_EQ(jump.entry, 0x20'0000u);
  EXPECT_EQ(jump.boot_params_linear, u32{machine.segment} * 16 + setup_offset_of(&setup_boot_params));
  EXPECT_EQ(setup_boot_params.hdr.header, setup_header_magic);
  EXPECT_EQ(setup_boot_params.hdr.type_of_loader, 0xB0);
  EXPECT_EQ(setup_boot_params.sentinel, 0);
  EXPECT_EQ(setup_boot_params.e820_entries, 1);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0xFFFF);
  EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 25);
  // Interrupts and NMIs off, every PIC line silent, an empty IDT, the GDT.
  EXPECT_EQ(machine.interrupts_disabled, 1u);
  const auto nmi = bus.accesses_to(0x70, 1);
  ASSERT_EQ(nmi.size(), 1u);
  // Bit 7 of port 0x70 masks the NMI.
  EXPECT_EQ(nmi[0].value, 0x80);
  ASSERT_EQ(bus.accesses_to(0xA1, 1).size(), 1u);
  EXPECT_EQ(bus.accesses_to(0xA1, 1)[0].value, 0xFF);
  EXPECT_EQ(bus.accesses_to(0x21, 1)[0].value, 0xFB);
  EXPECT_EQ(bus.accesses_to(0xF0, 2).size(), 2u);
  ASSERT_EQ(machine.descriptor_loads.size(), 2u);
  EXPECT_EQ(machine.descriptor_loads[0], (std::pair<u16, u32>{0, 0}));
  // The limit is the table size minus one: five descriptors of eight bytes make 40, so 0x27.
  EXPECT_EQ(machine.descriptor_loads[1].first, 0x27);
  EXPECT_LT(machine.descriptor_loads[1].second - u32{machine.segment} * 16, 0x1'0000u);  // in the setup's segment
  EXPECT_EQ(machine.teletype, "");
}

TEST_F(setup_main_test, a_loader_switch_routine_replaces_cli_and_the_nmi_mask) {
  set_cmdline("quiet");
  // The value is a far pointer with the segment in its high half, here 0x9000:0x0010. The routine
  // then takes charge of switching interrupts off.
  loaded_header().realmode_swtch = 0x9000'0010;
  ASSERT_TRUE(run());
  EXPECT_EQ(machine.realmode_swtch_calls, 1u);
  EXPECT_EQ(machine.realmode_swtch_target, 0x9000'0010u);
  EXPECT_EQ(machine.interrupts_disabled, 0u);
  EXPECT_TRUE(bus.accesses_to(0x70, 1).empty());
}

TEST_F(setup_main_test, heap_rules_per_loader) {
  struct {
    u8 loadflags;
    u16 heap_end_ptr;
    u32 stack;
    // The heap ends at the loader's pointer plus 0x200, but no higher than 0x400 below the stack.
    // So 0x9000 gives 0x9200, while 0xFE00 would give 0x10000 and is held to 0xFFF0 - 0x400 =
    // 0xFBF0. Without flag 0x80 the pointer is ignored and the heap is left empty at the image
    // end.
    u32 heap_end;
    bool warned;
  } cases[] = {
      {0x81, 0xFE00, 0xFFF0, 0xFBF0, false},  // the stack bounds a heap the loader made too generous
      {0x81, 0x9000, 0xFFF0, 0x9200, false},
      {0x01, 0x9000, 0xFFF0, setup_image_end, true},
  };
  for (const auto &c : cases) {
    setup_state_reset();
    machine.teletype.clear();
    loaded_header().loadflags = c.loadflags;
    loaded_header().heap_end_ptr = c.heap_end_ptr;
    machine.stack_pointer = c.stack;
    set_cmdline("quiet");
    ASSERT_TRUE(run());
    EXPECT_EQ(setup_heap_end, c.heap_end) << c.heap_end_ptr;
    EXPECT_EQ(machine.teletype.find("WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
                  std::string::npos,
              c.warned);
  }
}

TEST_F(setup_main_test, old_command_line_protocol) {
  struct {
    u32 cmd_line_ptr;
    u16 magic, offset;
    // An offset of 0x7000 is taken in the setup's own segment, 0x1000, and gives 0x17000. An
    // offset of 0x9000 is taken in segment 0x9000 and gives 0x99000. A wrong magic leaves the
    // pointer at zero.
    u32 want;
  } cases[] = {
      {0, 0xA33F, 0x7000, 0x1000 * 16 + 0x7000},
      {0, 0xA33F, 0x9000, 0x99000},
      {0x2'0000, 0xA33F, 0x7000, 0x2'0000},  // the new protocol wins
      {0, 0x1234, 0x7000, 0},
  };
  for (const auto &c : cases) {
    setup_state_reset();
    loaded_header().cmd_line_ptr = c.cmd_line_ptr;
    // The old protocol keeps its magic at offset 0x20 and the line's offset at 0x22 of the loaded
    // segment.
    std::memcpy(machine.in_segment(0x20), &c.magic, 2);
    std::memcpy(machine.in_segment(0x22), &c.offset, 2);
    machine.put_text(0x2'0000, "quiet");
    ASSERT_TRUE(run());
    EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, c.want) << c.offset;
  }
}

TEST_F(setup_main_test, the_debug_banner) {
  struct {
    const char *line;  // nullptr: no command line
    u32 at;
    // With no line, or one at 1 MiB that cannot be read, the debug option counts as given and the
    // banner appears.
    bool banner;
  } cases[] = {{nullptr, 0, true}, {"quiet", 0x2'0000, false}, {"quiet debug", 0x2'0000, true},
               {"quiet", 0x10'0000, true}};
  for (const auto &c : cases) {
    setup_state_reset();
    machine.teletype.clear();
    // The state reset does not reach the arena, so the pointer left there by the previous case is
    // removed by hand.
    loaded_header().cmd_line_ptr = 0;
    if (c.line)
      set_cmdline(c.line, c.at);
    ASSERT_TRUE(run());
    // A match at position 0 means that the output begins with the banner. Other text may follow
    // it.
    EXPECT_EQ(machine.teletype.rfind("early console in setup code\r\n", 0) == 0, c.banner) << machine.teletype;
  }
}

TEST_F(setup_main_test, an_unfit_processor_stops_with_the_message) {
  // Without the long mode flag the processor check fails.
  fake_cpu().set_cpuid_leaf(0x8000'0001, {0, 0, 0, 0});
  set_cmdline("quiet");
  EXPECT_FALSE(run());
  EXPECT_NE(machine.teletype.find("Unable to boot - please use a kernel appropriate for your CPU.\r\n"),
            std::string::npos);
  // No E820 call was made, so the refusal comes before the memory is probed.
  EXPECT_TRUE(machine.calls_to(0x15, 0xE820, true).empty());
}

}  // namespace
}  // namespace orvex::test
