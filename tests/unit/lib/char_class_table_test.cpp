#include "boot/lib/ctype.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace {

// An independent reference: the host's own classification, where its classes
// mean what the table's do. ASCII from <ctype.h> in the "C" locale; the upper
// half from the host's wide-character classes in C.UTF-8, whose first 256 code
// points are ISO 8859-1. The host and ISO 8859-1 part ways on a few codes,
// which the table takes from ISO 8859-1: C1 controls carry no class here, the
// no-break space is white space, and the ordinal indicators and the micro sign
// are signs, not letters.
orvex::u8 reference_classes(unsigned c, locale_t latin) {
  using namespace orvex;
  u8 flags = 0;
  if (c < 0x80) {
    flags |= std::isupper(static_cast<int>(c)) ? char_class_upper : 0;
    flags |= std::islower(static_cast<int>(c)) ? char_class_lower : 0;
    flags |= std::isdigit(static_cast<int>(c)) ? char_class_digit : 0;
    flags |= std::iscntrl(static_cast<int>(c)) ? char_class_control : 0;
    flags |= std::ispunct(static_cast<int>(c)) ? char_class_punct : 0;
    flags |= std::isspace(static_cast<int>(c)) ? char_class_space : 0;
    flags |= std::isxdigit(static_cast<int>(c)) && std::isalpha(static_cast<int>(c)) ? char_class_hex_letter : 0;
    flags |= c == ' ' ? char_class_hard_space : 0;
    return flags;
  }
  if (c < 0xA0)
    return 0;
  if (c == 0xA0)
    return char_class_space | char_class_hard_space;
  if (c == 0xAA || c == 0xB5 || c == 0xBA)
    return char_class_punct;
  const wint_t w = static_cast<wint_t>(c);
  flags |= iswupper_l(w, latin) ? char_class_upper : 0;
  flags |= iswlower_l(w, latin) ? char_class_lower : 0;
  flags |= iswpunct_l(w, latin) ? char_class_punct : 0;
  return flags;
}

TEST(LibCharClass, TableAgreesWithTheHostsClassification) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  const locale_t latin = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  ASSERT_NE(latin, static_cast<locale_t>(0)) << "the host has no C.UTF-8 locale";
  for (unsigned c = 0; c < 256; ++c)
    EXPECT_EQ(orvex::char_class_table[c], reference_classes(c, latin)) << "code 0x" << std::hex << c;
  freelocale(latin);
}

TEST(LibCharClass, WhiteSpaceIsTabToCarriageReturnBlankAndNoBreakSpace) {
  for (unsigned c = 0; c < 256; ++c) {
    const bool expected = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
    EXPECT_EQ(orvex::is_space(static_cast<char>(c)), expected) << "code 0x" << std::hex << c;
  }
}

}  // namespace
