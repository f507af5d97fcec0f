/*
 * Checks the lookups that take the command line's address from the global boot_params_ptr. The
 * fixture points that global at its own zeroed record, and point_at stores a host string's address
 * there.
 */
#include "boot/common/cmdline_lookup.h"

#include <gtest/gtest.h>

#include <cstring>

#include "orvex/boot_params.h"

namespace {

class LibCmdlineLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&params, 0, sizeof params);
    orvex::boot_params_ptr = &params;
  }
  // The record dies with the fixture, so the global must not keep pointing at it.
  void TearDown() override { orvex::boot_params_ptr = nullptr; }

  void point_at(const char *cmdline) {
    // The record holds the address as two 32-bit halves, so a 64-bit host pointer has to be split.
    const orvex::u64 address = reinterpret_cast<uintptr_t>(cmdline);
    params.hdr.cmd_line_ptr = static_cast<orvex::u32>(address);
    params.ext_cmd_line_ptr = static_cast<orvex::u32>(address >> 32);
  }

  orvex::boot_params params;
};

TEST_F(LibCmdlineLookup, AddressJoinsBothHalves) {
  params.hdr.cmd_line_ptr = 0x1234'5678;
  params.ext_cmd_line_ptr = 0x9abc'def0;
  EXPECT_EQ(orvex::boot_cmdline_address(), 0x9abc'def0'1234'5678u);
}

TEST_F(LibCmdlineLookup, LooksUpTheRecordsCommandLine) {
  static const char cmdline[] = "quiet nokaslr acpi=off acpi=force";
  point_at(cmdline);
  ASSERT_EQ(orvex::boot_cmdline_address(), reinterpret_cast<uintptr_t>(cmdline));
  // Positions count from 1: "quiet " takes 6 characters. "acpi" is followed by '=', so it is no
  // flag and gives 0.
  EXPECT_EQ(orvex::cmdline_find_flag("nokaslr"), 7);
  EXPECT_EQ(orvex::cmdline_find_flag("acpi"), 0);
  char buffer[10];
  EXPECT_EQ(orvex::cmdline_find_value("acpi", buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "force");
}

TEST_F(LibCmdlineLookup, NoCommandLine) {
  char buffer[4] = {'#', '#', '#', '#'};
  // The zeroed record gives address 0, which reports -1 rather than the 0 of an absent flag. A
  // null record pointer does the same below.
  EXPECT_EQ(orvex::cmdline_find_flag("nokaslr"), -1);
  EXPECT_EQ(orvex::cmdline_find_value("acpi", buffer, sizeof buffer), -1);
  EXPECT_EQ(buffer[0], '#');
  orvex::boot_params_ptr = nullptr;
  EXPECT_EQ(orvex::cmdline_find_flag("nokaslr"), -1);
}

}  // namespace
