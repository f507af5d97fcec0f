/*
 * Turns a comma-separated option text into the global efi_video_options. The main loop offers each
 * item to the parsers in turn; the first that accepts it stores the result and reports where the
 * item ends. An item none accepts is skipped up to the next comma.
 */
#include "drivers/firmware/efi/stub/video_options.h"

#include "boot/lib/ctype.h"
#include "boot/lib/number.h"
#include "boot/lib/string.h"

namespace orvex {

efi_video_options_t efi_video_options;

namespace {

constexpr unsigned base_auto = 0;
constexpr unsigned base_decimal = 10;

bool ends_item(const char *p) { return *p == '\0' || *p == ','; }

bool is_digit(char c) { return (char_class(c) & char_class_digit) != 0; }

// "mode=<number>", any base.
bool parse_mode(const char *item, const char **end) {
  constexpr char word[] = "mode=";
  if (!efi_string_starts_with(item, word))
    return false;
  char *after = nullptr;
  // The sizeof counts the NUL, so subtracting 1 skips exactly the five characters of the word.
  const u64 mode = parse_u64_prefix(item + sizeof word - 1, &after, base_auto);
  if (!ends_item(after))
    return false;
  efi_video_options.option = efi_video_mode;
  efi_video_options.mode = static_cast<u32>(mode);
  *end = after;
  return true;
}

// "<width>x<height>[-rgb|-bgr|-<depth>]", decimal.
bool parse_resolution(const char *item, const char **end) {
  if (!is_digit(*item))
    return false;
  char *p = nullptr;
  const u32 width = static_cast<u32>(parse_u64_prefix(item, &p, base_decimal));
  // Demanding a digit after the x rejects "1024x".
  if (*p != 'x' || !is_digit(p[1]))
    return false;
  const u32 height = static_cast<u32>(parse_u64_prefix(p + 1, &p, base_decimal));
  s32 format = efi_video_format_any;
  u8 depth = 0;
  if (*p == '-') {
    p++;
    if (efi_string_starts_with(p, "rgb")) {
      format = efi_video_format_rgb;
      p += 3;
    } else if (efi_string_starts_with(p, "bgr")) {
      format = efi_video_format_bgr;
      p += 3;
    } else if (is_digit(*p)) {
      depth = static_cast<u8>(parse_u64_prefix(p, &p, base_decimal));
    } else {
      return false;
    }
  }
  // Nothing is stored before the whole item has been checked, so "1024x768-foo" leaves earlier
  // settings untouched.
  if (!ends_item(p))
    return false;
  efi_video_options.option = efi_video_resolution;
  efi_video_options.res.width = width;
  efi_video_options.res.height = height;
  efi_video_options.res.format = format;
  efi_video_options.res.depth = depth;
  *end = p;
  return true;
}

bool parse_word(const char *item, const char *word, u32 option, const char **end) {
  const size_t n = strlen(word);
  // The end check keeps "automatic" from matching "auto".
  if (!efi_string_starts_with(item, word) || !ends_item(item + n))
    return false;
  efi_video_options.option = option;
  *end = item + n;
  return true;
}

}  // namespace

bool efi_string_starts_with(const char *string, const char *prefix) {
  return strncmp(string, prefix, strlen(prefix)) == 0;
}

void efi_parse_video_options(const char *options) {
  const char *p = options;
  while (*p != '\0') {
    const char *end = nullptr;
    // For "auto,1024x768-32" the first item selects auto, then the second replaces it with a
    // resolution of depth 32.
    if (!parse_mode(p, &end) && !parse_resolution(p, &end) && !parse_word(p, "auto", efi_video_auto, &end) &&
        !parse_word(p, "list", efi_video_list, &end)) {
      end = p;
      while (!ends_item(end))
        end++;
    }
    // Steps over one comma, so an empty item still moves the loop forward.
    p = *end == ',' ? end + 1 : end;
  }
}

}  // namespace orvex
