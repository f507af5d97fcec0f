#pragma once
// A small editor for relocatable ELF64 files, for tests that need a module
// file with one thing wrong: sections are kept as a list (their indices never
// change, so symbols and relocations stay valid), edited in place or added at
// the end, and written out again with a fresh section-name table.
#include <string>
#include <vector>

#include "orvex/elf.h"
#include "orvex/types.h"

namespace orvex::test {

struct elf_section {
  std::string name;
  elf64_shdr hdr;
  std::vector<u8> data;  // empty for NOBITS
};

class elf_module_editor {
 public:
  explicit elf_module_editor(const std::vector<u8> &file);

  std::vector<u8> bytes() const;

  // The first section of that name; throws when there is none.
  elf_section &section(const std::string &name);
  int index_of(const std::string &name) const;  // -1 when absent
  std::vector<elf_section> &sections() { return sections_; }
  void add_section(const elf_section &s) { sections_.push_back(s); }

  // .modinfo: replace (or with value null, remove) every "key=..." entry;
  // a new key goes at the end.
  void set_modinfo(const std::string &key, const char *value);
  // __versions: the record's checksum, or drop the record.
  void set_version_crc(const std::string &symbol, u64 crc);
  void remove_version(const std::string &symbol);

  // The symbol table entry of that name; throws when there is none.
  elf64_sym &symbol(const std::string &name);
  // Every relocation (with its section) whose symbol has that name.
  std::vector<elf64_rela *> relocations_against(const std::string &name);

 private:
  elf64_hdr hdr_;
  std::vector<elf_section> sections_;
};

}  // namespace orvex::test
