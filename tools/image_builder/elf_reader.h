#pragma once
// A reader for the linked protected-mode part: its sections, its symbols and
// the bytes of what it loads. Every offset is checked against the file.
#include <optional>
#include <string>
#include <vector>

#include "orvex/elf.h"

namespace orvex::image_builder {

struct elf_section {
  std::string name;
  elf64_shdr header;
};

struct elf_file {
  elf64_hdr header;
  std::vector<elf_section> sections;
  std::vector<u8> bytes;
};

// Parses an ELF64 x86-64 file; on failure returns nothing and says why.
std::optional<elf_file> elf_parse(std::vector<u8> bytes, std::string *error);

// The value and size of a symbol of .symtab, or nothing.
struct elf_symbol_value {
  u64 value;
  u64 size;
};
std::optional<elf_symbol_value> elf_find_symbol(const elf_file &elf, const std::string &name);

// The loaded bytes [0, end): every allocated PROGBITS section copied to its
// address, gaps zero. Refuses sections that overlap or lie beyond end.
bool elf_flatten(const elf_file &elf, u64 end, std::vector<u8> *out, std::string *error);

}  // namespace orvex::image_builder
