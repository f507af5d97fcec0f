#pragma once
// Parsers for a writable copy of the command line and for option values.
#include "orvex/types.h"

namespace orvex {

// First byte from s on that is not white space (0x09-0x0D, 0x20, 0xA0).
char *skip_spaces(const char *s);

// Splits the parameter at args in place: name, name=value, name= (empty
// value), with double quotes grouping blanks ("a b" or name="a b"; the quote
// characters are removed). *val is null without '='. Returns the next
// parameter, its leading white space skipped.
char *next_arg(char *args, char **param, char **val);

// A number (base chosen by its prefix) with an optional K, M, G, T, P or E
// suffix in either case, each a further factor of 1024. *retptr (when not
// null) gets the end of number and suffix; ptr itself when there is no digit.
unsigned long long memparse(const char *ptr, char **retptr);

// Whether the comma-separated list holds the element option exactly.
bool parse_option_str(const char *list, const char *option);

}  // namespace orvex
