// Fuzzes everything that reads the kernel command line. Input layout: the
// option's length, the buffer size, a base selector, the option, then the
// text. Results are checked against small reference models and bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/lib/args.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/number.h"
#include "orvex/errno.h"

namespace {

// Calls abort() rather than assert(), so the checks stay active in a build with NDEBUG. The
// do/while wrapper makes each use one statement, which the unbraced ifs below depend on.
#define CHECK(condition)  \
  do {                    \
    if (!(condition))     \
      std::abort();       \
  } while (0)

// Zero asks for detection from the prefix. Bases above 16 are included although digits stop at f:
// in base 1000, "ff" is 15 * 1000 + 15 = 15015.
constexpr unsigned int bases[] = {0, 2, 8, 10, 16, 17, 36, 1000, 0xffff'ffffu};

// The unsigned parameter matters: as a signed char, bytes from 0x80 up would be negative and would
// split words.
bool separator(unsigned char c) { return c <= 0x20; }

struct word {
  size_t position;
  std::string text;
};

// Quotes have no meaning here, so a quoted value with a space is split. "  a=1 b" gives "a=1" at 2
// and "b" at 6.
std::vector<word> split_words(const std::string &text) {
  std::vector<word> words;
  for (size_t i = 0; i < text.size();) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !separator(text[j]))
      ++j;
    words.push_back({i, text.substr(i, j - i)});
    i = j;
  }
  return words;
}

// -1 when no word is option=value, else the last such value in *value.
int reference_value(const std::vector<word> &words, const std::string &option, std::string *value) {
  int result = -1;
  for (const word &w : words) {
    // The strict size comparison keeps the index of the '=' inside the word. "a=1 a=22" yields 2
    // with "22", and "a=" yields 0 with an empty value, distinct from the -1 for no match.
    if (w.text.size() > option.size() && w.text.compare(0, option.size(), option) == 0 && w.text[option.size()] == '=') {
      *value = w.text.substr(option.size() + 1);
      result = static_cast<int>(value->size());
    }
  }
  return result;
}

// Returns the first match's offset plus one, so that a flag at offset 0 differs from the 0 for
// none: "ro" in "quiet ro" gives 7.
int reference_flag(const std::vector<word> &words, const std::string &option) {
  for (const word &w : words)
    if (!option.empty() && w.text == option)
      return static_cast<int>(w.position) + 1;
  return 0;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The whole-string conversion with a 128-bit accumulator for the overflow.
int reference_kstrtoull(const char *s, unsigned int base, uint64_t *res) {
  if (*s == '+')
    ++s;
  const bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (base == 0) {
    // Without a hex digit after it, "0x" is read as octal: the 0 is taken, the x stops the loop,
    // and the result is -err::inval.
    if (hex_prefix && digit_value(s[2]) >= 0) {
      base = 16;
      s += 2;
    } else {
      base = s[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix) {
    s += 2;
  }
  unsigned __int128 value = 0;
  bool overflow = false;
  const char *p = s;
  for (int d; (d = digit_value(*p)) >= 0 && static_cast<unsigned>(d) < base; ++p) {
    value = value * base + static_cast<unsigned>(d);
    if (value > UINT64_MAX) {
      overflow = true;
      // Resetting keeps the accumulator within 128 bits however many digits follow; the flag
      // remembers the overflow.
      value = 0;
    }
  }
  // Tested before the trailing characters, so an overflowing number followed by junk reports
  // range, not inval.
  if (overflow)
    return -orvex::err::range;
  if (p == s)
    return -orvex::err::inval;
  // One final newline is accepted: "12\n" converts, "12\n\n" does not.
  if (*p == '\n')
    ++p;
  if (*p != 0)
    return -orvex::err::inval;
  *res = static_cast<uint64_t>(value);
  return 0;
}

void check_lookups(const std::string &text, const std::string &option, int size) {
  const std::vector<word> words = split_words(text);
  const uint64_t address = reinterpret_cast<uintptr_t>(text.c_str());

  std::unique_ptr<char[]> buffer(new char[size]);  // exact size: ASan sees any overrun
  std::string expected_value;
  const int expected = reference_value(words, option, &expected_value);
  CHECK(orvex::cmdline_find_value_at(address, option.c_str(), buffer.get(), size) == expected);
  if (size > 0) {
    CHECK(std::memchr(buffer.get(), 0, size) != nullptr);
    // The returned length is the full one even when the copy is cut: "abcdef" with size 4 leaves
    // "abc" and returns 6. No match must leave an empty string.
    const std::string kept = expected == -1 ? std::string() : expected_value.substr(0, size - 1);
    CHECK(kept == buffer.get());
  }

  CHECK(orvex::cmdline_find_flag_at(address, option.c_str()) == reference_flag(words, option));
}

void check_next_arg(const std::string &text) {
  // next_arg takes a mutable string, so it gets a private copy with its own terminator.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  char *const begin = copy.data();
  char *const end = begin + text.size();
  for (char *args = orvex::skip_spaces(begin); *args != 0;) {
    char *param = nullptr, *val = nullptr;
    char *next = orvex::next_arg(args, &param, &val);
    CHECK(next > args && next <= end);  // progress, and inside the string
    CHECK(next == orvex::skip_spaces(next));
    CHECK(param >= args && param + std::strlen(param) <= next);
    if (val != nullptr)
      CHECK(val > param && val + std::strlen(val) <= next);
    args = next;
  }
}

void check_memparse(const std::string &text) {
  const char *s = text.c_str();
  char *end = nullptr;
  const unsigned long long value = orvex::memparse(s, &end);
  char *number_end = nullptr;
  const unsigned long long number = orvex::parse_u64_prefix(s, &number_end, 0);
  // At most one character, a suffix, may follow the number. Only without one are the two values
  // compared.
  CHECK(end == number_end || end == number_end + 1);
  CHECK(end >= s && end <= s + text.size());
  if (end == s)
    CHECK(value == 0);
  if (end == number_end)
    CHECK(value == number);
}

// Empty elements count: an empty option is found in "a,,b", but not in "a," or an empty list.
void check_parse_option_str(const std::string &list, const std::string &option) {
  const bool result = orvex::parse_option_str(list.c_str(), option.c_str());
  if (option.find(',') != std::string::npos)
    return;  // the prefix comparison may then span elements
  bool expected = false;
  if (!list.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      const std::string element = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      expected |= element == option;
      if (comma == std::string::npos)
        break;
      start = comma + 1;
      if (start == list.size())
        break;  // a trailing comma starts no element
    }
  }
  CHECK(result == expected);
}

void check_kstrtoull(const std::string &text, unsigned int base) {
  // Both start from the same marker, so a write to the result on a failed conversion shows up as a
  // difference.
  uint64_t value = 0x5a5a, expected_value = 0x5a5a;
  const int result = orvex::kstrtoull(text.c_str(), base, &value);
  CHECK(result == reference_kstrtoull(text.c_str(), base, &expected_value));
  CHECK(value == expected_value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3)
    return 0;
  const size_t option_len = data[0] % 17;
  const int buffer_size = data[1] % 40;
  const unsigned int base = bases[data[2] % (sizeof bases / sizeof bases[0])];
  data += 3;
  size -= 3;
  const size_t taken = option_len < size ? option_len : size;
  // Strings as the routines see them: cut at the first NUL.
  const std::string option(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), taken));
  const std::string raw(reinterpret_cast<const char *>(data + taken), size - taken);
  // Cutting at the NUL makes text.size() equal the C string's length, which the end-pointer bounds
  // above rely on.
  const std::string text(raw.c_str());

  check_lookups(text, option, buffer_size);
  check_next_arg(text);
  check_memparse(text);
  check_parse_option_str(text, option);
  check_kstrtoull(text, base);
  return 0;
}
