/*
 * Splits a command line into parameters and interprets option values. next_arg writes terminators
 * into the caller's buffer and returns where the next call has to start, so param and val point
 * into that buffer and live as long as it does. memparse and parse_option_str only read their
 * input.
 */
#include "boot/lib/args.h"

#include "boot/lib/ctype.h"
#include "boot/lib/number.h"
#include "boot/lib/string.h"

namespace orvex {

namespace {

constexpr char quote = '"';
constexpr char list_separator = ',';

struct size_suffix {
  char letter;
  unsigned int shift;
};

constexpr size_suffix size_suffixes[] = {
    {'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}, {'P', 50}, {'E', 60},
};

constexpr char upper_case(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

char *skip_spaces(const char *s) {
  while (is_space(*s))
    ++s;
  return const_cast<char *>(s);
}

char *next_arg(char *args, char **param, char **val) {
  bool in_quote = false;
  bool quoted = false;
  if (*args == quote) {
    ++args;
    in_quote = true;
    quoted = true;
  }

  // An '=' at index 0 is part of the name; the first later one splits.
  size_t split = 0;
  size_t i = 0;
  for (; args[i] != 0; ++i) {
    if (is_space(args[i]) && !in_quote)
      break;
    if (split == 0 && args[i] == '=')
      split = i;
    if (args[i] == quote)
      in_quote = !in_quote;
  }

  *param = args;
  if (split == 0) {
    *val = nullptr;
  } else {
    args[split] = 0;
    *val = args + split + 1;
    // In name="a b" the blank lies inside quotes and does not end the scan, so i stops at 10; the
    // value then starts after the opening quote, and the closing one at index 9 becomes its
    // terminator.
    if (**val == quote) {
      ++*val;
      if (args[i - 1] == quote)
        args[i - 1] = 0;
    }
  }
  if (quoted && i > 0 && args[i - 1] == quote)
    args[i - 1] = 0;

  char *rest = args + i;
  if (*rest != 0)
    *rest++ = 0;
  return skip_spaces(rest);
}

unsigned long long memparse(const char *ptr, char **retptr) {
  char *end;
  unsigned long long value = parse_u64_prefix(ptr, &end, 0);
  // A suffix only counts after a number.
  if (end != ptr) {
    for (const size_suffix &suffix : size_suffixes) {
      if (upper_case(*end) == suffix.letter) {
        // 4k gives 4 shifted by 10, or 4096. Bits moved past bit 63 are lost, so 16E gives 0.
        value <<= suffix.shift;
        ++end;
        break;
      }
    }
  }
  if (retptr != nullptr)
    *retptr = end;
  return value;
}

bool parse_option_str(const char *list, const char *option) {
  const size_t option_len = strlen(option);
  while (*list != 0) {
    if (strncmp(list, option, option_len) == 0) {
      // A matching prefix is not enough: looking for nx in "nxe,nx" finds an e after the first
      // match and goes on to the second element.
      const char after = list[option_len];
      if (after == 0 || after == list_separator)
        return true;
    }
    while (*list != 0 && *list != list_separator)
      ++list;
    if (*list == list_separator)
      ++list;
  }
  return false;
}

}  // namespace orvex
