#include "boot/lib/cmdline.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/lib/cmdline_scan.h"

namespace {

using orvex::u32;
using orvex::u64;
using orvex::u8;

u64 address_of(const char *s) { return reinterpret_cast<uintptr_t>(s); }

constexpr char filler = '#';

TEST(LibCmdlineValue, Table) {
  struct row {
    const char *cmdline, *option;
    int size;
    int result;
    const char *buffer;  // null: the buffer must be untouched
  };
  const std::string long_value = "x=" + std::string("abcdefghijklmnopqrst");
  const row rows[] = {
      {"acpi=off acpi=force", "acpi", 10, 5, "force"},  // the last occurrence wins
      {long_value.c_str(), "x", 10, 20, "abcdefghi"},
      {long_value.c_str(), "x", 0, 20, nullptr},
      {long_value.c_str(), "x", 1, 20, ""},
      {"memmap=1G", "mem", 10, -1, ""},
      {"mem=1G memmap=2G", "mem", 10, 2, "1G"},
      {"a=long a=x", "a", 10, 1, "x"},  // a shorter later value is terminated in place
      {"a=1 a= b", "a", 10, 0, ""},
      {"acpi", "acpi", 10, -1, ""},
      {"xacpi=1", "acpi", 10, -1, ""},
      {"acp acpi=1", "acpi", 10, 1, "1"},
      {"acpi=a=b", "acpi", 10, 3, "a=b"},
      {"q\tacpi=on\nz", "acpi", 10, 2, "on"},
      {"\x01" "acpi=\x7fon\x02", "acpi", 10, 3, "\x7fon"},
      // 0xA0 belongs to words here, unlike in the parameter splitter.
      {"\xa0" "acpi=on", "acpi", 10, -1, ""},
      {"acpi=o\xa0n", "acpi", 10, 3, "o\xa0n"},
      {"", "acpi", 10, -1, ""},
      {"acpi=on", "acpi", -5, 2, nullptr},  // a negative size is no room at all
  };
  for (const row &r : rows) {
    char buffer[16];
    std::memset(buffer, filler, sizeof buffer);
    const int result = orvex::cmdline_find_value_at(address_of(r.cmdline), r.option, buffer, r.size);
    EXPECT_EQ(result, r.result) << r.cmdline << " / " << r.option << " size " << r.size;
    if (r.buffer == nullptr) {
      EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, filler)) << r.cmdline;
    } else {
      EXPECT_STREQ(buffer, r.buffer) << r.cmdline << " / " << r.option;
      EXPECT_EQ(buffer[r.size], filler) << "stored past the buffer for " << r.cmdline;
    }
  }
}

TEST(LibCmdlineValue, NoCommandLineLeavesTheBufferAlone) {
  char buffer[4] = {filler, filler, filler, filler};
  EXPECT_EQ(orvex::cmdline_find_value_at(0, "acpi", buffer, sizeof buffer), -1);
  EXPECT_EQ(buffer[0], filler);
}

TEST(LibCmdlineFlag, Table) {
  struct row {
    const char *cmdline, *option;
    int result;
  };
  const row rows[] = {
      {"quiet nokaslr", "nokaslr", 7},
      {"nokaslr", "nokaslr", 1},
      {"no nokaslr", "nokaslr", 4},  // a short word does not hide the next one
      {"nokaslrX", "nokaslr", 0},
      {"nokaslr=1", "nokaslr", 0},
      {"xnokaslr nokaslr", "nokaslr", 10},
      {"nokaslr nokaslr", "nokaslr", 1},  // the first occurrence wins
      {"root=/dev/sda quiet", "quiet", 15},
      {"quietly", "quiet", 0},
      {"qu quiet", "quiet", 4},
      {"a\tnokaslr\n", "nokaslr", 3},
      {"\xa0nokaslr", "nokaslr", 0},
      {"a b", "", 0},  // an empty option never matches
      {"", "nokaslr", 0},
      {"nokaslr\0 quiet", "quiet", 0},  // the NUL ends the command line
  };
  for (const row &r : rows)
    EXPECT_EQ(orvex::cmdline_find_flag_at(address_of(r.cmdline), r.option), r.result) << r.cmdline << " / " << r.option;
  EXPECT_EQ(orvex::cmdline_find_flag_at(0, "nokaslr"), -1);
}

TEST(LibCmdlineWindow, EndsWhereTheSegmentEnds) {
  EXPECT_EQ(orvex::cmdline_window_length(0x1'0000), 0x1'0000u);
  EXPECT_EQ(orvex::cmdline_window_length(0x9'1234), 0x1'0000u - 4);
  EXPECT_EQ(orvex::cmdline_window_length(0xffff'ffff'0000'000f), 0x1'0000u - 15);
}

// The scan window placed so that it ends exactly at an inaccessible page: a
// read past the window faults.
class LibCmdlineGuarded : public ::testing::Test {
 protected:
  void SetUp() override {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapping_size = orvex::cmdline_window_size + page;
    void *p = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base = static_cast<char *>(p);
    ASSERT_EQ(mprotect(base + orvex::cmdline_window_size, page, PROT_NONE), 0);
  }
  void TearDown() override { munmap(base, mapping_size); }

  // Fills the window from base + offset to its end with text repeated, then
  // puts tail at the very end; there is no NUL anywhere in the window.
  char *fill(size_t offset, const std::string &text, const std::string &tail) {
    char *start = base + offset;
    const size_t window = orvex::cmdline_window_length(address_of(start));
    EXPECT_EQ(start + window, base + orvex::cmdline_window_size);
    for (size_t i = 0; i < window; ++i)
      start[i] = text[i % text.size()];
    std::memcpy(start + window - tail.size(), tail.data(), tail.size());
    return start;
  }

  size_t page = 0, mapping_size = 0;
  char *base = nullptr;
};

TEST_F(LibCmdlineGuarded, ValueRunningToTheWindowEnd) {
  for (size_t offset : {0u, 7u, 15u}) {
    const char *cmdline = fill(offset, "w ", " acpi=force");
    char buffer[8];
    EXPECT_EQ(orvex::cmdline_find_value_at(address_of(cmdline), "acpi", buffer, sizeof buffer), 5) << offset;
    EXPECT_STREQ(buffer, "force");
  }
}

TEST_F(LibCmdlineGuarded, OneWordFillingTheWindow) {
  const char *cmdline = fill(3, "x", "");
  char buffer[8];
  EXPECT_EQ(orvex::cmdline_find_value_at(address_of(cmdline), "x", buffer, sizeof buffer), -1);
  EXPECT_EQ(orvex::cmdline_find_flag_at(address_of(cmdline), "xxxx"), 0);
  // option= as the window's last bytes: an empty value.
  cmdline = fill(3, "x", "=");
  const std::string option(orvex::cmdline_window_length(address_of(cmdline)) - 1, 'x');
  EXPECT_EQ(orvex::cmdline_find_value_at(address_of(cmdline), option.c_str(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(LibCmdlineGuarded, FlagCutOffByTheWindowEndIsAbsent) {
  const char *cmdline = fill(0, "w ", " nokaslr");
  EXPECT_EQ(orvex::cmdline_find_flag_at(address_of(cmdline), "nokaslr"), 0);
  cmdline = fill(0, "w ", " nokaslr ");
  EXPECT_EQ(orvex::cmdline_find_flag_at(address_of(cmdline), "nokaslr"), 0x1'0000 - 8 + 1);
}

// The scanners only ever see bytes through the reader, as the real-mode setup
// will give them: a window shorter than the text is respected.
TEST(LibCmdlineScan, ReaderBoundsTheScan) {
  struct vector_reader {
    const std::vector<u8> *bytes;
    u32 window;
    mutable u32 highest = 0;
    u8 at(u32 i) const {
      highest = std::max(highest, i);
      return bytes->at(i);
    }
    u32 length() const { return window; }
  };
  const std::string text = "a=1 quiet a=22";
  const std::vector<u8> bytes(text.begin(), text.end());
  char buffer[8];
  const vector_reader whole{&bytes, static_cast<u32>(bytes.size())};
  EXPECT_EQ(orvex::cmdline_scan_value(whole, "a", buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "22");
  EXPECT_EQ(whole.highest, bytes.size() - 1);
  const vector_reader cut{&bytes, 9};  // ends right after "quiet"
  EXPECT_EQ(orvex::cmdline_scan_value(cut, "a", buffer, sizeof buffer), 1);
  EXPECT_EQ(orvex::cmdline_scan_flag(cut, "quiet"), 0);
  EXPECT_LT(cut.highest, 9u);
}

}  // namespace
