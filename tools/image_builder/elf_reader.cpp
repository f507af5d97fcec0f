/*
 * Turns the bytes of an ELF64 file into section records, then looks up symbols in them and lays
 * the loaded sections out in a flat buffer. elf_parse has to come first: it checks that sections
 * with file contents lie within the bytes, and the symbol reads of elf_find_symbol and the copies
 * of elf_flatten rely on that.
 */
#include "tools/image_builder/elf_reader.h"

#include <algorithm>
#include <cstring>

namespace orvex::image_builder {
namespace {

// Subtracting, rather than adding offset and size, keeps a huge value from wrapping past the
// check: in 100 bytes, offset 90 with size 20 fails because 20 > 100 - 90.
bool in_file(const std::vector<u8> &bytes, u64 offset, u64 size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

// The caller must have checked the range. memcpy is used because a file offset need not be aligned
// for T.
template <typename T>
T read_at(const std::vector<u8> &bytes, u64 offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A bad index or table gives an empty string; strnlen keeps an unterminated name from running past
// the table.
std::string string_at(const std::vector<u8> &bytes, const elf64_shdr &table, u32 index) {
  if (index >= table.sh_size || !in_file(bytes, table.sh_offset, table.sh_size)) return {};
  const char *start = reinterpret_cast<const char *>(bytes.data() + table.sh_offset + index);
  return std::string(start, strnlen(start, table.sh_size - index));
}

}  // namespace

std::optional<elf_file> elf_parse(std::vector<u8> bytes, std::string *error) {
  elf_file elf;
  if (bytes.size() < sizeof(elf64_hdr) || std::memcmp(bytes.data(), elf_magic, sizeof(elf_magic)) != 0) {
    *error = "not an ELF file";
    return std::nullopt;
  }
  elf.header = read_at<elf64_hdr>(bytes, 0);
  if (elf.header.e_ident[4] != elf_class_64 || elf.header.e_ident[5] != elf_data_lsb ||
      elf.header.e_machine != elf_machine_x86_64) {
    *error = "not a little-endian ELF64 x86-64 file";
    return std::nullopt;
  }
  // The last test also refuses a file with no sections, so headers[e_shstrndx] below exists.
  if (elf.header.e_shentsize != sizeof(elf64_shdr) ||
      !in_file(bytes, elf.header.e_shoff, u64{elf.header.e_shnum} * sizeof(elf64_shdr)) ||
      elf.header.e_shstrndx >= elf.header.e_shnum) {
    *error = "the section header table lies outside the file";
    return std::nullopt;
  }
  std::vector<elf64_shdr> headers;
  for (u32 i = 0; i < elf.header.e_shnum; ++i)
    headers.push_back(read_at<elf64_shdr>(bytes, elf.header.e_shoff + u64{i} * sizeof(elf64_shdr)));
  const elf64_shdr &names = headers[elf.header.e_shstrndx];
  for (const elf64_shdr &h : headers) {
    // A NOBITS section occupies memory only, so its offset and size say nothing about the file.
    if (h.sh_type != sht_nobits && !in_file(bytes, h.sh_offset, h.sh_size)) {
      *error = "a section lies outside the file";
      return std::nullopt;
    }
    elf.sections.push_back({string_at(bytes, names, h.sh_name), h});
  }
  // Moved only after the loop, because string_at still reads the names from bytes.
  elf.bytes = std::move(bytes);
  return elf;
}

std::optional<elf_symbol_value> elf_find_symbol(const elf_file &elf, const std::string &name) {
  for (const elf_section &s : elf.sections) {
    // For a symbol table, sh_link is the index of the section holding its strings.
    if (s.header.sh_type != sht_symtab || s.header.sh_entsize != sizeof(elf64_sym) ||
        s.header.sh_link >= elf.sections.size())
      continue;
    const elf64_shdr &strings = elf.sections[s.header.sh_link].header;
    for (u64 off = 0; off + sizeof(elf64_sym) <= s.header.sh_size; off += sizeof(elf64_sym)) {
      const elf64_sym sym = read_at<elf64_sym>(elf.bytes, s.header.sh_offset + off);
      if (sym.st_shndx != shn_undef && string_at(elf.bytes, strings, sym.st_name) == name)
        return elf_symbol_value{sym.st_value, sym.st_size};
    }
  }
  return std::nullopt;
}

bool elf_flatten(const elf_file &elf, u64 end, std::vector<u8> *out, std::string *error) {
  out->assign(end, 0);
  std::vector<std::pair<u64, u64>> placed;
  for (const elf_section &s : elf.sections) {
    const elf64_shdr &h = s.header;
    if (!(h.sh_flags & shf_alloc) || h.sh_type == sht_nobits || h.sh_size == 0) continue;
    if (h.sh_addr > end || h.sh_size > end - h.sh_addr) {
      *error = "section " + s.name + " lies beyond the loaded part";
      return false;
    }
    for (auto [start, size] : placed) {
      // The ranges are half open: [0, 0x200) and [0x200, 0x300) touch but do not overlap.
      if (h.sh_addr < start + size && start < h.sh_addr + h.sh_size) {
        *error = "section " + s.name + " overlaps another section";
        return false;
      }
    }
    placed.emplace_back(h.sh_addr, h.sh_size);
    std::memcpy(out->data() + h.sh_addr, elf.bytes.data() + h.sh_offset, h.sh_size);
  }
  return true;
}

}  // namespace orvex::image_builder
