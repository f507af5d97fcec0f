// The boot formatter against the host's snprintf, over every combination of
// flags, widths, precisions and qualifiers where both define the result. The
// places where the two differ on purpose are pinned in format_test.cpp.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/lib/vsnprintf.h"

namespace {

using orvex::u64;

constexpr size_t out_size = 512;
// Limits the failure messages, not the count: mismatches_ goes on rising, and the tests check it
// at the end.
constexpr int max_reported = 20;

// Collects results over very many formats: compare counts calls and mismatches instead of stopping
// at the first difference, so each test has to check mismatches_ itself.
class FormatDifferential : public ::testing::Test {
 protected:
  template <typename... A>
  void compare(const std::string &fmt, A... args) {
    char ours[out_size];
    char host[out_size];
    // Both buffers start with the same filler, so a byte that one side fails to write does not
    // match by chance.
    std::memset(ours, 0x5a, sizeof ours);
    std::memset(host, 0x5a, sizeof host);
    int ours_n = orvex::boot_snprintf(ours, sizeof ours, fmt.c_str(), args...);
    int host_n = std::snprintf(host, sizeof host, fmt.c_str(), args...);
    ++compared_;
    // The lengths must agree, and so must the bytes including the terminating NUL. memcmp is
    // needed because %c with 0 puts a NUL in the middle of the output.
    if (ours_n == host_n && host_n >= 0 && std::memcmp(ours, host, static_cast<size_t>(host_n) + 1) == 0)
      return;
    if (++mismatches_ <= max_reported) {
      // The return value is the full length, which may exceed what was stored, so the printed text
      // is limited to the buffer. A negative value prints as empty text.
      ADD_FAILURE() << "format \"" << fmt << "\": ours " << ours_n << " \""
                    << std::string(ours, ours_n > 0 ? std::min<size_t>(ours_n, out_size - 1) : 0) << "\", host "
                    << host_n << " \"" << std::string(host, host_n > 0 ? std::min<size_t>(host_n, out_size - 1) : 0)
                    << "\"";
    }
  }

  // Passes value with the type the host expects for the qualifier; the boot
  // formatter reads every one of them as a machine word.
  template <typename... Star>
  void compare_integer(const std::string &fmt, const std::string &length, bool is_signed, u64 value,
                       Star... star) {
    // The star arguments go first, as printf takes width and precision before the value. "l" is
    // passed as long long too, which relies on a host where both types have 64 bits.
    if (length == "l" || length == "ll") {
      if (is_signed)
        compare(fmt, star..., static_cast<long long>(value));
      else
        compare(fmt, star..., static_cast<unsigned long long>(value));
    } else if (is_signed) {
      // Types narrower than int are promoted when passed, so "hh", "h" and no qualifier all take
      // an int holding the low 32 bits of the value.
      compare(fmt, star..., static_cast<int>(static_cast<int32_t>(value)));
    } else {
      compare(fmt, star..., static_cast<unsigned>(value));
    }
  }

  int compared_ = 0;
  int mismatches_ = 0;
};

// Every subset of the five flags, each subset in a fixed order.
std::vector<std::string> flag_sets(const std::string &flags) {
  std::vector<std::string> sets;
  // Each bit of the mask stands for one flag. For "-+ 0#", mask 5 picks bits 0 and 2 and gives "-
  // ". Mask 0 gives the empty set, so plain conversions are covered too.
  for (unsigned mask = 0; mask < (1u << flags.size()); ++mask) {
    std::string s;
    for (size_t i = 0; i < flags.size(); ++i)
      if (mask & (1u << i))
        s += flags[i];
    sets.push_back(s);
  }
  return sets;
}

const std::vector<std::string> widths = {"", "1", "6", "23", "*"};
// A lone "." means precision 0. At 21 even the longest 64-bit decimal, with 20 digits, needs a
// leading zero.
const std::vector<std::string> precisions = {"", ".", ".0", ".1", ".4", ".21", ".*"};
// A negative star width means left-justified, so -9 acts like the "-" flag with width 9.
const std::vector<int> star_widths = {9, -9, 0};
// A negative star precision counts as none given, unlike 0, which prints no digits for a zero
// value.
const std::vector<int> star_precisions = {3, -1, 0};

// Gives the value as the conversion sees it after the qualifier. 0x8000 is zero under "hh" but not
// under "h", so testing the unnarrowed value would miss some zeros.
u64 narrowed(u64 v, const std::string &length) {
  if (length == "hh")
    return static_cast<uint8_t>(v);
  if (length == "h")
    return static_cast<uint16_t>(v);
  if (length.empty())
    return static_cast<uint32_t>(v);
  return v;
}

TEST_F(FormatDifferential, IntegerConversions) {
  // Mostly the edges of the signed and unsigned ranges at 8, 16, 32 and 64 bits, where narrowing
  // or sign handling would go wrong.
  const std::vector<u64> values = {0,           1,           7,           0x7f,        0x80,
                                   0xff,        0x1234,      0x8000,      0xffff,      0x7fff'ffff,
                                   0x8000'0000, 0xffff'ffff, 0x1'0000'0000, 0x7fff'ffff'ffff'ffff,
                                   0x8000'0000'0000'0000, 0xffff'ffff'ffff'ffff, 999'999, 0xdead'beef'cafe};
  const std::vector<std::string> lengths = {"hh", "h", "", "l", "ll"};
  const std::string conversions = "diuoxX";

  for (char conv : conversions) {
    bool is_signed = conv == 'd' || conv == 'i';
    bool is_hex = conv == 'x' || conv == 'X';
    for (const std::string &flags : flag_sets("-+ 0#")) {
      bool alternate = flags.find('#') != std::string::npos;
      // '#' is undefined for decimal in C; the boot formatter drops it.
      if (alternate && (conv == 'd' || conv == 'i' || conv == 'u'))
        continue;
      for (const std::string &width : widths) {
        for (const std::string &precision : precisions) {
          for (const std::string &length : lengths) {
            // The angle brackets show whether padding landed on the correct side. With flags "-+",
            // width "6", precision ".4" and length "l", the result for 'd' is "<%-+6.4ld>".
            std::string fmt = "<%" + flags + width + precision + length + conv + ">";
            for (u64 value : values) {
              // "%#x" of 0 gives 0x0 here, 0 in C: pinned separately.
              if (alternate && is_hex && narrowed(value, length) == 0)
                continue;
              bool star_w = width == "*";
              bool star_p = precision == ".*";
              if (star_w && star_p) {
                for (int w : star_widths)
                  for (int p : star_precisions)
                    compare_integer(fmt, length, is_signed, value, w, p);
              } else if (star_w) {
                for (int w : star_widths)
                  compare_integer(fmt, length, is_signed, value, w);
              } else if (star_p) {
                for (int p : star_precisions)
                  compare_integer(fmt, length, is_signed, value, p);
              } else {
                compare_integer(fmt, length, is_signed, value);
              }
            }
          }
        }
      }
    }
  }
  // Guards against a skip condition that drops nearly everything, since zero mismatches would then
  // prove nothing. The loops make well over 700,000 comparisons.
  EXPECT_GT(compared_, 100000);
  EXPECT_EQ(mismatches_, 0);
}

// The 16-bit-piece decimal conversion, over many 64-bit values: every power of
// ten and its neighbours, every piece boundary, and random values.
TEST_F(FormatDifferential, DecimalDigitsOfSixtyFourBitValues) {
  std::vector<u64> values;
  // The limit is tested before multiplying, because p would wrap past 64 bits. The last power
  // taken is 10^19, which is above UINT64_MAX / 10 and ends the loop.
  for (u64 p = 1;; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > UINT64_MAX / 10)
      break;
  }
  // At shift 16 this adds 0xffff, 0x10000 and 0x10001, the values around the first piece boundary,
  // and the complement of the bit.
  for (int shift = 0; shift < 64; ++shift) {
    u64 bit = u64(1) << shift;
    values.insert(values.end(), {bit - 1, bit, bit + 1, ~bit});
  }
  // A fixed seed, so a failure comes back with the same values on the next run.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Drawn in a statement of its own, so that the order of the two rng() calls is fixed. Shifting
    // by 0 to 63 bits then spreads the values over all lengths instead of leaving nearly all of
    // them close to 64 bits.
    u64 v = rng();
    values.push_back(v >> (rng() % 64));
  }
  for (u64 v : values) {
    compare("%llu", static_cast<unsigned long long>(v));
    compare("%lld", static_cast<long long>(v));
    compare("%lo|%lx", static_cast<unsigned long>(v), static_cast<unsigned long>(v));
  }
  EXPECT_EQ(mismatches_, 0);
}

TEST_F(FormatDifferential, CharacterAndStringConversions) {
  const std::vector<const char *> strings = {"", "a", "ab", "hello", "a longer string than any width"};
  // 0 must be stored and counted like any other character. 0x141 is converted to unsigned char,
  // which leaves 0x41, the letter 'A'.
  const std::vector<int> chars = {'x', 0, 0xff, 0x141, ' '};
  // '0' and '#' are undefined for c and s in C; '+' and ' ' have no effect.
  for (const std::string &flags : flag_sets("-+ ")) {
    for (const std::string &width : widths) {
      for (int c : chars) {
        std::string fmt = "<%" + flags + width + "c>";
        if (width == "*") {
          for (int w : star_widths)
            compare(fmt, w, c);
        } else {
          compare(fmt, c);
        }
      }
      for (const std::string &precision : precisions) {
        // The precision limits the bytes taken from the string: ".4" turns "hello" into "hell".
        // The width then pads what is left.
        std::string fmt = "<%" + flags + width + precision + "s>";
        for (const char *s : strings) {
          if (width == "*" && precision == ".*") {
            for (int w : star_widths)
              for (int p : star_precisions)
                compare(fmt, w, p, s);
          } else if (width == "*") {
            for (int w : star_widths)
              compare(fmt, w, s);
          } else if (precision == ".*") {
            for (int p : star_precisions)
              compare(fmt, p, s);
          } else {
            compare(fmt, s);
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches_, 0);
}

// Byte output is cut exactly like the host cuts it, at every size.
TEST(FormatDifferentialTruncation, AsciiOutputAtEverySize) {
  // The full output has 20 characters, so sizes up to 20 cut it and 21 is the first with room for
  // the NUL.
  const char *fmt = "%-6s|%+05d|%#x|%c%%";
  for (size_t size = 0; size <= 32; ++size) {
    char ours[40];
    char host[40];
    std::memset(ours, 0x5a, sizeof ours);
    std::memset(host, 0x5a, sizeof host);
    int ours_n = orvex::boot_snprintf(ours, size, fmt, "ab", 42, 0x1f, 'z');
    int host_n = std::snprintf(host, size, fmt, "ab", 42, 0x1f, 'z');
    EXPECT_EQ(ours_n, host_n) << size;
    // Compares all 40 bytes, filler included, so a write at or past `size` would show as well. At
    // size 0 both buffers must remain pure filler.
    EXPECT_EQ(std::memcmp(ours, host, sizeof ours), 0) << size;
  }
}

}  // namespace
