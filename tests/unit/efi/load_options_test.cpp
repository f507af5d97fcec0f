// Load options to the kernel command line: the UTF-16 scan and its limits,
// the guard page behind unterminated options, and EFI_LOAD_OPTION records.
#include "drivers/firmware/efi/stub/load_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "tests/support/fake_efi.h"

namespace orvex {
namespace {

using test::fake_efi;
using test::fake_efi_config;
using test::fake_efi_width;

std::vector<u8> bytes_of(const std::u16string &text) {
  std::vector<u8> out;
  for (char16_t c : text) {
    out.push_back(static_cast<u8>(c));
    out.push_back(static_cast<u8>(c >> 8));
  }
  return out;
}

const std::string too_long = "EFI stub: ERROR: Command line is too long: truncated to ";
const std::string load_option_warnings =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\n";

class EfiLoadOptions : public testing::TestWithParam<fake_efi_width> {
 protected:
  EfiLoadOptions() { efi_load_options_reset(); }

  struct result {
    std::string cmdline;
    int length = -1;
    bool null = false;
  };

  result convert(const std::vector<u8> &options, bool guarded = false, size_t size = ~0ul) {
    fw.set_load_options(options.data(), static_cast<u32>(size == ~0ul ? options.size() : size),
                        guarded);
    return convert_current();
  }

  result convert_current() {
    result r;
    static int length;
    length = -1;
    char *cmdline = nullptr;
    fw.run([&] { cmdline = efi_load_options_to_cmdline(efi_pointer(fw.loaded_image()), &length); });
    r.length = length;
    r.null = cmdline == nullptr;
    if (cmdline != nullptr) {
      r.cmdline = cmdline;
      const auto pools = fw.calls_of("AllocatePool");
      EXPECT_EQ(pools.back().args[0], EfiLoaderData);
      EXPECT_EQ(pools.back().args[1], static_cast<u64>(length));
    }
    return r;
  }

  fake_efi fw{fake_efi_config{.width = GetParam()}};
};

TEST_P(EfiLoadOptions, PlainOptions) {
  struct {
    std::u16string options;
    std::string cmdline;
  } cases[] = {
      {u"", ""},
      {u"root=/dev/sda1 quiet", "root=/dev/sda1 quiet"},
      {u"abc\ndef", "abc"},
      {std::u16string(u"abc\0def", 7), "abc"},
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {u"a\U0001F600b",
       "a\xf0\x9f\x98\x80"
       "b"},
      {u"ab\xd83d", "ab"},  // lone high surrogate at the end: dropped
      {u"a\xdc00"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // lone low surrogate
      {u"a\xd83d"
       "bc",
       "a\xef\xbf\xbd"
       "bc"},  // high surrogate without its low half
      {u"\"quoted arg\" x", "\"quoted arg\" x"},
  };
  for (const auto &c : cases) {
    const result r = convert(bytes_of(c.options));
    EXPECT_EQ(r.cmdline, c.cmdline) << testing::PrintToString(c.cmdline);
    EXPECT_EQ(r.length, static_cast<int>(c.cmdline.size()) + 1);
  }
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiLoadOptions, OddByteAndNullPointerAndEmpty) {
  std::vector<u8> odd = bytes_of(u"abcd");
  EXPECT_EQ(convert(odd, false, 7).cmdline, "abc");
  fw.set_load_options(nullptr, 40);
  const result none = convert_current();
  EXPECT_EQ(none.cmdline, "");
  EXPECT_EQ(none.length, 1);
}

// Options that end right before an inaccessible page, without a NUL: nothing
// past the last unit may be read, also when that unit is half a pair.
TEST_P(EfiLoadOptions, UnterminatedOptionsEndingAtAGuardPage) {
  EXPECT_EQ(convert(bytes_of(u"nokaslr quiet"), true).cmdline, "nokaslr quiet");
  EXPECT_EQ(convert(bytes_of(u"x\U0001F600"), true).cmdline, "x\xf0\x9f\x98\x80");
  EXPECT_EQ(convert(bytes_of(u"xy\xd83d"), true).cmdline, "xy");
  EXPECT_EQ(convert(bytes_of(u"xy\xdc00"), true).cmdline, "xy\xef\xbf\xbd");
  EXPECT_EQ(convert(bytes_of(u"\u00e9\u00e9"), true).cmdline, "\xc3\xa9\xc3\xa9");
  std::vector<u8> odd = bytes_of(u"abc");
  odd.push_back('Z');
  EXPECT_EQ(convert(odd, true).cmdline, "abc");
  // Long enough to be cut, still ending at the guard.
  EXPECT_EQ(convert(bytes_of(std::u16string(3000, u'x')), true).cmdline, "");
}

TEST_P(EfiLoadOptions, LengthLimitCutsAtWhiteSpaceOutsideQuotes) {
  struct {
    std::u16string options;
    size_t kept;   // bytes of the result, a prefix of the options
    int reported;  // -1: no message
  } cases[] = {
      {std::u16string(2047, u'x'), 2047, -1},
      {std::u16string(2047, u'x') + u" ", 2047, 2047},  // the overflowing unit is the blank
      {std::u16string(2047, u'x') + u"y", 0, 0},
      {std::u16string(3000, u'x'), 0, 0},
      {std::u16string(100, u'x') + u" \"" + std::u16string(1000, u'y') + u" " +
           std::u16string(1000, u'z') + u"\"",
       100, 100},
      {u"a\tb" + std::u16string(2100, u'c'), 1, 1},
      {std::u16string(1023, u'\u00e9') + u"x", 2047, -1},
      {std::u16string(1024, u'\u00e9'), 0, 0},
      {u"ab " + std::u16string(682, u'\u20ac'), 2, 2},  // 3 + 2046 bytes: cut before the blank
  };
  for (const auto &c : cases) {
    fw.clear_console();
    const result r = convert(bytes_of(c.options));
    std::string expected;
    for (char16_t u : c.options)
      expected += u < 0x80    ? std::string(1, static_cast<char>(u))
                  : u < 0x800 ? std::string("\xc3\xa9")
                              : std::string("\xe2\x82\xac");
    EXPECT_EQ(r.cmdline, expected.substr(0, c.kept));
    EXPECT_EQ(r.length, static_cast<int>(c.kept) + 1);
    EXPECT_EQ(fw.console_text(),
              c.reported < 0 ? "" : too_long + std::to_string(c.reported) + " bytes\n");
  }
}

// A lone high surrogate just before the cut is counted as three bytes, but
// the formatter gives up on a high surrogate when exactly three bytes of
// precision remain: the message reports the counted cut, the text is three
// bytes shorter, and the length still covers the counted cut.
TEST_P(EfiLoadOptions, LoneHighSurrogateBeforeTheCut) {
  const std::u16string options =
      std::u16string(2043, u'x') + u"\xd83d" + u" " + std::u16string(10, u'y');
  const result r = convert(bytes_of(options));
  EXPECT_EQ(fw.console_text(), too_long + "2046 bytes\n");
  EXPECT_EQ(r.cmdline, std::string(2043, 'x'));
  EXPECT_EQ(r.length, 2047);

  fw.clear_console();
  const result short_one = convert(bytes_of(u"a\xd83d\n"));
  EXPECT_EQ(short_one.cmdline, "a");
  EXPECT_EQ(short_one.length, 5);
}

TEST_P(EfiLoadOptions, FailedAllocationGivesNull) {
  fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(convert(bytes_of(u"quiet")).null);
}

// An EFI_LOAD_OPTION: attributes, path-list length, description, paths, data.
struct load_option_builder {
  u32 attributes = 1;
  std::u16string description = u"Orvex";
  bool terminate_description = true;
  std::vector<std::vector<u8>> nodes = {
      {0x04, 0x04, 0x0a, 0x00, 'k', 0, 'e', 0, 'r', 0},  // a file-path node
      {0x7f, 0xff, 0x04, 0x00},                          // end of entire path
  };
  int path_length_adjust = 0;
  std::vector<u8> optional = bytes_of(u"console=ttyS0");

  std::vector<u8> build() const {
    std::vector<u8> paths;
    for (const auto &n : nodes)
      paths.insert(paths.end(), n.begin(), n.end());
    const u16 length = static_cast<u16>(paths.size() + path_length_adjust);
    std::vector<u8> out = {static_cast<u8>(attributes),       static_cast<u8>(attributes >> 8),
                           static_cast<u8>(attributes >> 16), static_cast<u8>(attributes >> 24),
                           static_cast<u8>(length),           static_cast<u8>(length >> 8)};
    const std::vector<u8> d = bytes_of(description);
    out.insert(out.end(), d.begin(), d.end());
    if (terminate_description) {
      out.push_back(0);
      out.push_back(0);
    }
    out.insert(out.end(), paths.begin(), paths.end());
    out.insert(out.end(), optional.begin(), optional.end());
    return out;
  }
};

TEST_P(EfiLoadOptions, LoadOptionRecordYieldsItsOptionalData) {
  const std::vector<u8> record = load_option_builder{}.build();
  EXPECT_EQ(convert(record).cmdline, "console=ttyS0");
  EXPECT_EQ(fw.console_text(), load_option_warnings);

  // A second unwrap of the same options (as the file loader does) is silent.
  fw.clear_console();
  static const void *options;
  static u32 size;
  options = reinterpret_cast<const void *>(
      efi_table_attr(efi_loaded_image_protocol, fw.loaded_image(), load_options));
  size = static_cast<u32>(record.size());
  fw.run([&] { efi_unwrap_load_option(&options, &size); });
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(fw.console_text(), "");

  load_option_builder empty;
  empty.optional.clear();
  const result r = convert(empty.build());
  EXPECT_EQ(r.cmdline, "");
  EXPECT_EQ(r.length, 1);
}

TEST_P(EfiLoadOptions, AcceptedPathShapes) {
  load_option_builder instance_end;  // end-of-instance does not end the list
  instance_end.nodes.insert(instance_end.nodes.begin() + 1, {0x7f, 0x01, 0x04, 0x00});
  load_option_builder ff_end;
  ff_end.nodes.back() = {0xff, 0xff, 0x04, 0x00};
  load_option_builder all_attributes;
  all_attributes.attributes = 0x1f09;
  for (const auto &b : {instance_end, ff_end, all_attributes}) {
    const std::vector<u8> record = b.build();
    EXPECT_EQ(convert(record).cmdline, "console=ttyS0");
  }
}

TEST_P(EfiLoadOptions, MalformedRecordsStayPlainOptions) {
  std::vector<load_option_builder> cases(7);
  cases[0].attributes = 0x3;               // bit 1
  cases[1].terminate_description = false;  // description runs to the end
  cases[1].optional.clear();
  cases[1].nodes.clear();
  cases[2].nodes.front() = {0x04, 0x04, 0x03, 0x00};   // node shorter than its header
  cases[3].path_length_adjust = -4;                    // walk ends after the declared length
  cases[4].path_length_adjust = 2;                     // ... or before it
  cases[5].nodes.push_back({0x04, 0x04, 0x04, 0x00});  // two paths, each closed
  cases[5].nodes.push_back({0x7f, 0xff, 0x04, 0x00});
  cases[6].nodes.back() = {0x7f, 0xff, 0x40, 0x00};  // node longer than the buffer
  cases[6].optional.clear();
  for (size_t i = 0; i < cases.size(); i++) {
    const std::vector<u8> record = cases[i].build();
    static u8 buffer[512];
    std::memcpy(buffer, record.data(), record.size());
    static const void *options;
    static u32 size;
    options = buffer;
    size = static_cast<u32>(record.size());
    fw.run([&] { efi_unwrap_load_option(&options, &size); });
    EXPECT_EQ(options, buffer) << i;
    EXPECT_EQ(size, record.size()) << i;
  }
  EXPECT_EQ(fw.console_text(), "");
  static const void *options;
  static u32 size;
  for (u32 small : {0u, 5u}) {
    options = nullptr;
    size = small;
    fw.run([&] { efi_unwrap_load_option(&options, &size); });
    EXPECT_EQ(size, small);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiLoadOptions,
                         testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         [](const auto &info) {
                           return info.param == fake_efi_width::x64 ? "x64" : "ia32";
                         });

}  // namespace
}  // namespace orvex
