/*
 * Parses an ELF64 file into a list of sections, lets callers change their contents, and lays out a
 * new file from the result. The constructor copies the file header, the section headers and the
 * contents, so the input buffer is not needed afterwards. Edits work directly on the stored bytes,
 * and bytes() then computes offsets, sizes and name positions afresh without changing the stored
 * state. References and pointers handed out lead into the section list or its byte vectors, so
 * adding sections or resizing data can invalidate them.
 */
#include "tests/support/elf_module_editor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvex::test {
namespace {

// Copies the bytes out with memcpy because a structure in the file may start at an offset that
// does not suit its type.
template <typename T>
T read_at(const std::vector<u8> &file, u64 offset) {
  if (offset + sizeof(T) > file.size())
    throw std::runtime_error("elf_module_editor: truncated file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// Alignments 0 and 1 both mean no constraint, and testing for them first avoids a division by
// zero. Example: 13 with alignment 8 gives 20 / 8 * 8 = 16.
u64 align_up(u64 value, u64 align) {
  return align <= 1 ? value : (value + align - 1) / align * align;
}

}  // namespace

elf_module_editor::elf_module_editor(const std::vector<u8> &file) {
  hdr_ = read_at<elf64_hdr>(file, 0);
  std::vector<elf64_shdr> headers;
  for (u32 i = 0; i < hdr_.e_shnum; ++i)
    headers.push_back(read_at<elf64_shdr>(file, hdr_.e_shoff + i * sizeof(elf64_shdr)));
  // at() throws when the header names a string-table index outside the section list.
  const elf64_shdr &names = headers.at(hdr_.e_shstrndx);
  for (const elf64_shdr &h : headers) {
    elf_section s;
    s.hdr = h;
    s.name = reinterpret_cast<const char *>(file.data() + names.sh_offset + h.sh_name);
    // A NOBITS section has a size but no bytes in the file, so its data stays empty and its header
    // keeps the size.
    if (h.sh_type != sht_nobits && h.sh_size != 0) {
      if (h.sh_offset + h.sh_size > file.size())
        throw std::runtime_error("elf_module_editor: section past the end");
      s.data.assign(file.begin() + static_cast<long>(h.sh_offset),
                    file.begin() + static_cast<long>(h.sh_offset + h.sh_size));
    }
    sections_.push_back(std::move(s));
  }
}

std::vector<u8> elf_module_editor::bytes() const {
  // A fresh name table, in the section at e_shstrndx.
  std::vector<u8> names(1, 0);
  std::vector<u32> name_offsets;
  for (const elf_section &s : sections_) {
    // The offset is taken before the name is appended. The table starts with one zero byte, so the
    // first name lands at offset 1.
    name_offsets.push_back(static_cast<u32>(names.size()));
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
  }
  std::vector<elf64_shdr> headers;
  std::vector<u8> out(sizeof(elf64_hdr));
  for (size_t i = 0; i < sections_.size(); ++i) {
    elf64_shdr h = sections_[i].hdr;
    h.sh_name = name_offsets[i];
    // The stored data of the name table is ignored, since renamed or added sections would make it
    // stale.
    const std::vector<u8> &data = i == hdr_.e_shstrndx ? names : sections_[i].data;
    // Entry 0 is the reserved null section and NOBITS occupies no file space, so both keep their
    // stored offset and size.
    if (i != 0 && h.sh_type != sht_nobits) {
      out.resize(align_up(out.size(), std::max<u64>(8, h.sh_addralign)));
      h.sh_offset = out.size();
      h.sh_size = data.size();
      out.insert(out.end(), data.begin(), data.end());
    }
    headers.push_back(h);
  }
  out.resize(align_up(out.size(), 8));
  elf64_hdr hdr = hdr_;
  hdr.e_shoff = out.size();
  hdr.e_shnum = static_cast<u16>(headers.size());
  for (const elf64_shdr &h : headers) {
    const u8 *p = reinterpret_cast<const u8 *>(&h);
    out.insert(out.end(), p, p + sizeof(h));
  }
  // The header goes in last because e_shoff is known only once all section contents are placed.
  // Its space was reserved when out was created.
  std::memcpy(out.data(), &hdr, sizeof(hdr));
  return out;
}

int elf_module_editor::index_of(const std::string &name) const {
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].name == name)
      return static_cast<int>(i);
  }
  return -1;
}

elf_section &elf_module_editor::section(const std::string &name) {
  int i = index_of(name);
  if (i < 0)
    throw std::runtime_error("elf_module_editor: no section " + name);
  return sections_[static_cast<size_t>(i)];
}

// Splits the section into zero-terminated strings, then rebuilds it. The first match is replaced
// where it stood and later duplicates are dropped. Empty strings, such as padding, are not carried
// over.
void elf_module_editor::set_modinfo(const std::string &key, const char *value) {
  elf_section &s = section(".modinfo");
  std::vector<std::string> entries;
  for (size_t at = 0; at < s.data.size();) {
    std::string entry(reinterpret_cast<const char *>(s.data.data() + at));
    at += entry.size() + 1;
    if (!entry.empty())
      entries.push_back(entry);
  }
  bool replaced = false;
  std::vector<u8> data;
  auto put = [&data](const std::string &e) {
    data.insert(data.end(), e.begin(), e.end());
    data.push_back(0);
  };
  for (const std::string &e : entries) {
    // Comparing with the equals sign included keeps a key from matching a longer one: "name=" does
    // not match "namespace=x".
    if (e.compare(0, key.size() + 1, key + "=") == 0) {
      if (value != nullptr && !replaced)
        put(key + "=" + value);
      replaced = true;
    } else {
      put(e);
    }
  }
  if (!replaced && value != nullptr)
    put(key + "=" + value);
  s.data = data;
}

void elf_module_editor::set_version_crc(const std::string &symbol, u64 crc) {
  elf_section &s = section("__versions");
  // Records are 64 bytes: an 8-byte checksum, then the zero-terminated symbol name at offset 8.
  for (size_t at = 0; at + 64 <= s.data.size(); at += 64) {
    if (symbol == reinterpret_cast<const char *>(s.data.data() + at + 8)) {
      std::memcpy(s.data.data() + at, &crc, sizeof(crc));
      return;
    }
  }
  throw std::runtime_error("elf_module_editor: no version record for " + symbol);
}

void elf_module_editor::remove_version(const std::string &symbol) {
  elf_section &s = section("__versions");
  for (size_t at = 0; at + 64 <= s.data.size(); at += 64) {
    if (symbol == reinterpret_cast<const char *>(s.data.data() + at + 8)) {
      s.data.erase(s.data.begin() + static_cast<long>(at),
                   s.data.begin() + static_cast<long>(at + 64));
      return;
    }
  }
  throw std::runtime_error("elf_module_editor: no version record for " + symbol);
}

elf64_sym &elf_module_editor::symbol(const std::string &name) {
  for (elf_section &s : sections_) {
    if (s.hdr.sh_type != sht_symtab)
      continue;
    // sh_link of a symbol table gives the index of the string table that holds its names.
    const std::vector<u8> &strings = sections_.at(s.hdr.sh_link).data;
    auto *syms = reinterpret_cast<elf64_sym *>(s.data.data());
    for (size_t i = 0; i < s.data.size() / sizeof(elf64_sym); ++i) {
      if (name == reinterpret_cast<const char *>(strings.data() + syms[i].st_name))
        return syms[i];
    }
  }
  throw std::runtime_error("elf_module_editor: no symbol " + name);
}

std::vector<elf64_rela *> elf_module_editor::relocations_against(const std::string &name) {
  std::vector<elf64_rela *> out;
  const elf64_sym *wanted = &symbol(name);
  for (elf_section &s : sections_) {
    if (s.hdr.sh_type != sht_rela)
      continue;
    elf_section &symtab = sections_.at(s.hdr.sh_link);
    auto *syms = reinterpret_cast<elf64_sym *>(symtab.data.data());
    auto *relas = reinterpret_cast<elf64_rela *>(s.data.data());
    for (size_t i = 0; i < s.data.size() / sizeof(elf64_rela); ++i) {
      // Matches by the address of the symbol entry, not by name, so another entry with the same
      // name does not count.
      if (&syms[elf64_r_sym(relas[i].r_info)] == wanted)
        out.push_back(&relas[i]);
    }
  }
  return out;
}

}  // namespace orvex::test
