// A failure after inflation on the UEFI road: reported through the firmware's
// console, then the boot stops (the placed kernel is unusable).
#include <gtest/gtest.h>

#include <string>

#include "boot/common/unpack.h"
#include "drivers/firmware/efi/stub/pe_entry.h"
#include "tests/support/fake_cpu.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_end;
using test::fake_efi_width;
using test::road_machine;

class EfiDecompressFatal : public test::RoadTest {};

TEST_P(EfiDecompressFatal, IsPrintedOnceWithoutADoubledLineBreakThenHalts) {
  struct row {
    const char *message;
    const char *printed;
  };
  // The whole console text is compared and ends in a single line break, so a repeated message or a
  // second break fails the row.
  const row rows[] = {
      {unpack_msg_segment_outside, "EFI stub: ERROR: LOAD segment outside of kernel image\n"},
      {unpack_msg_reloc64, "EFI stub: ERROR: 64-bit relocation outside of kernel!\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.message);
    // Each row is a full boot in the same process, so the stub's globals from the previous row
    // have to be cleared first.
    test::reset_stub_globals();
    road_machine().fatal_with = r.message;
    // A halted boot never returns by itself. The hook leaves run() with road_halted, which is how
    // the test gets control back.
    test::fake_cpu().on_halt = [] { test::fake_efi::current().leave(test::road_halted); };
    fw.clear_console();
    const u64 handle = fw.image_handle();
    const u64 table = fw.system_table();
    const auto out = fw.run([&] { efi_pe_entry(reinterpret_cast<efi_handle_t>(handle), table); });
    EXPECT_EQ(out.end, fake_efi_end::left);
    EXPECT_EQ(out.value, test::road_halted);
    EXPECT_EQ(test::fake_cpu().halt_count, 1u);
    // Inflation had already finished, so this checks that the failed image was not jumped to.
    EXPECT_FALSE(road_machine().entered);
    EXPECT_EQ(fw.console_text(), r.printed);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiDecompressFatal,
                         testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
