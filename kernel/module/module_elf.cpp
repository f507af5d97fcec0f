// ELF checks of a module file: the headers, every section inside the file,
// then the sections the loader reads, in the order their messages are given.
#include "boot/lib/string.h"
#include "kernel/module/module_load_info.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

// Written without offset + size, which could wrap. With a length of 100, offset 96 and size 8 fail
// because 8 exceeds 4; offset 200 fails the first test, before the subtraction can wrap.
bool inside(const load_info *info, u64 offset, u64 size) {
  return offset <= info->length && size <= info->length - offset;
}

// The file's headers and section table, and every section's bytes and name,
// lie inside the file.
bool headers_sound(load_info *info) {
  if (info->length < sizeof(elf64_hdr))
    return false;
  auto *hdr = reinterpret_cast<const elf64_hdr *>(info->file);
  // Accepts only relocatable little-endian x86-64 files. The section count is widened to 64 bits
  // before the multiplication, and the table's offset must be aligned because the headers are read
  // in place.
  if (memcmp(hdr->e_ident, elf_magic, sizeof(elf_magic)) != 0 || hdr->e_ident[4] != elf_class_64 ||
      hdr->e_ident[5] != elf_data_lsb || hdr->e_type != elf_type_rel ||
      hdr->e_machine != elf_machine_x86_64 || hdr->e_shentsize != sizeof(elf64_shdr) ||
      hdr->e_shnum == 0 || hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum ||
      !inside(info, hdr->e_shoff, u64{hdr->e_shnum} * sizeof(elf64_shdr)) ||
      hdr->e_shoff % alignof(elf64_shdr) != 0) {
    return false;
  }
  info->hdr = hdr;
  info->sechdrs = reinterpret_cast<const elf64_shdr *>(info->file + hdr->e_shoff);
  info->shnum = hdr->e_shnum;
  for (u32 i = 0; i < info->shnum; ++i) {
    const elf64_shdr &s = info->sechdrs[i];
    // A nobits section has no bytes in the file, so its offset and size are not held against the
    // file's length.
    if (s.sh_type != sht_nobits && !inside(info, s.sh_offset, s.sh_size))
      return false;
    // Alignment must be 0 or a power of two up to a page: 16 & 15 is 0 and passes, 24 & 23 is 16
    // and fails.
    if (s.sh_addralign > module_page_size || (s.sh_addralign & (s.sh_addralign - 1)) != 0)
      return false;
  }
  const elf64_shdr &strings = info->sechdrs[hdr->e_shstrndx];
  // An empty table must be refused here, or the size minus one below would wrap.
  if (strings.sh_type == sht_nobits || strings.sh_size == 0)
    return false;
  info->secstrings = reinterpret_cast<const char *>(info->file + strings.sh_offset);
  info->secstrings_size = strings.sh_size;
  // With a NUL as the last byte, a name that starts inside the table also ends inside it;
  // section_name and the strcmp calls rely on this.
  if (info->secstrings[info->secstrings_size - 1] != 0)
    return false;
  for (u32 i = 0; i < info->shnum; ++i) {
    if (info->sechdrs[i].sh_name >= info->secstrings_size)
      return false;
  }
  return true;
}

const char *section_name(const load_info *info, u32 index) {
  return info->secstrings + info->sechdrs[index].sh_name;
}

// Counts from 1 because section 0 is ELF's null entry. *first is set at the first match and left
// alone when there is none.
u32 count_sections(const load_info *info, const char *name, u32 *first) {
  u32 count = 0;
  for (u32 i = 1; i < info->shnum; ++i) {
    if (strcmp(section_name(info, i), name) == 0 && count++ == 0)
      *first = i;
  }
  return count;
}

// Needs headers_sound to have passed: that check already bounds the bytes of both sections used
// here. The fields of info are filled before the last checks, so they mean something only when
// this returns true.
bool symbol_table_sound(load_info *info, u32 index) {
  const elf64_shdr &symtab = info->sechdrs[index];
  if (symtab.sh_entsize != sizeof(elf64_sym) || symtab.sh_size % sizeof(elf64_sym) != 0 ||
      symtab.sh_size == 0 || symtab.sh_offset % alignof(elf64_sym) != 0 || symtab.sh_link == 0 ||
      symtab.sh_link >= info->shnum) {
    return false;
  }
  const elf64_shdr &strtab = info->sechdrs[symtab.sh_link];
  // Requiring the string table type also rules out a nobits section, whose bytes were never
  // bounded.
  if (strtab.sh_type != sht_strtab || strtab.sh_size == 0)
    return false;
  info->sym_index = index;
  info->str_index = symtab.sh_link;
  info->syms = reinterpret_cast<const elf64_sym *>(info->file + symtab.sh_offset);
  info->num_syms = static_cast<u32>(symtab.sh_size / sizeof(elf64_sym));
  info->strtab = reinterpret_cast<const char *>(info->file + strtab.sh_offset);
  info->strtab_size = strtab.sh_size;
  if (info->strtab[info->strtab_size - 1] != 0)
    return false;
  for (u32 i = 0; i < info->num_syms; ++i) {
    const elf64_sym &sym = info->syms[i];
    if (sym.st_name >= info->strtab_size)
      return false;
    // Indexes from 0xFF00 up are reserved by ELF for special cases such as absolute symbols, so
    // they are not compared with the section count.
    if (sym.st_shndx != shn_undef && sym.st_shndx < 0xFF00 && sym.st_shndx >= info->shnum)
      return false;
  }
  return true;
}

void read_versions(load_info *info) {
  info->versions_index = module_find_section(info, module_versions_section);
  if (info->versions_index == 0)
    return;
  const elf64_shdr &s = info->sechdrs[info->versions_index];
  // A section that cannot be read in place counts as present but empty: versions_index stays set
  // while num_versions is 0.
  if (s.sh_type == sht_nobits || s.sh_offset % alignof(modversion_info) != 0) {
    info->num_versions = 0;
    return;
  }
  info->versions = reinterpret_cast<const modversion_info *>(info->file + s.sh_offset);
  // The division drops a partial record at the end.
  info->num_versions = static_cast<u32>(s.sh_size / sizeof(modversion_info));
}

}  // namespace

// Returns the first match, or 0 for none; 0 is free for that because the null section is never
// searched.
u32 module_find_section(const load_info *info, const char *name) {
  for (u32 i = 1; i < info->shnum; ++i) {
    if (strcmp(section_name(info, i), name) == 0)
      return i;
  }
  return 0;
}

const char *module_symbol_name(const load_info *info, const elf64_sym &sym) {
  return sym.st_name < info->strtab_size ? info->strtab + sym.st_name : "";
}

// The result points into the file, just after the '=', and is NUL-terminated there. The first
// entry with the key wins.
const char *module_get_modinfo(const load_info *info, const char *key) {
  if (info->modinfo_index == 0)
    return nullptr;
  const elf64_shdr &s = info->sechdrs[info->modinfo_index];
  if (s.sh_type == sht_nobits)
    return nullptr;
  auto *p = reinterpret_cast<const char *>(info->file + s.sh_offset);
  u64 size = s.sh_size;
  size_t key_length = strlen(key);
  // Each entry ends at a NUL; an unterminated last entry is not read.
  for (u64 at = 0; at < size;) {
    size_t n = strnlen(p + at, size - at);
    if (n == size - at)
      break;
    // The length test keeps the look at '=' inside the entry, and the '=' stops "name" from
    // matching "namespace=x". For "name=foo" n is 8, key_length is 4, and the result is "foo".
    if (n > key_length && p[at + key_length] == '=' && memcmp(p + at, key, key_length) == 0) {
      return p + at + key_length + 1;
    }
    // Steps over the NUL as well, so padding bytes between entries pass as empty ones.
    at += n + 1;
  }
  return nullptr;
}

// The caller must have set file and length. Returns 0 or -err::noexec, and the header and symbol
// table checks fail without a message of their own.
int module_elf_check(const module_env_ops *env, load_info *info) {
  // Set before anything can fail, so messages have a name to print even when .modinfo gives none.
  info->name = module_missing_name;
  if (!headers_sound(info))
    return -err::noexec;

  u32 modinfo = 0;
  u32 modinfo_count = count_sections(info, module_modinfo_section, &modinfo);
  if (modinfo_count > 1) {
    module_logf(env, "Only one .modinfo section must exist.\n");
    return -err::noexec;
  }
  // Stays 0 without a .modinfo section, which module_get_modinfo takes as no entries.
  info->modinfo_index = modinfo;
  if (const char *name = module_get_modinfo(info, "name"); name != nullptr)
    info->name = name;

  u32 symtab = 0;
  // The first symbol table is used and later ones are ignored.
  for (u32 i = 1; i < info->shnum && symtab == 0; ++i) {
    if (info->sechdrs[i].sh_type == sht_symtab)
      symtab = i;
  }
  if (symtab == 0) {
    module_logf(env, "%s: module has no symbols (stripped?)\n", info->name);
    return -err::noexec;
  }
  if (!symbol_table_sound(info, symtab))
    return -err::noexec;

  u32 this_module = 0;
  // A missing section gets the same message as a duplicate one.
  if (count_sections(info, module_this_section, &this_module) != 1) {
    module_logf(env, "module %s: Only one .gnu.linkonce.this_module section must exist.\n",
                info->name);
    return -err::noexec;
  }
  const elf64_shdr &mod = info->sechdrs[this_module];
  if (mod.sh_type == sht_nobits) {
    module_logf(env, "module %s: .gnu.linkonce.this_module section must have a size set\n",
                info->name);
    return -err::noexec;
  }
  if (!(mod.sh_flags & shf_alloc)) {
    module_logf(
        env, "module %s: .gnu.linkonce.this_module must occupy memory during process execution\n",
        info->name);
    return -err::noexec;
  }
  if (mod.sh_size != sizeof(struct module)) {
    module_logf(env,
                "module %s: .gnu.linkonce.this_module section size must match the kernel's built "
                "struct module "
                "size at run time\n",
                info->name);
    return -err::noexec;
  }
  info->this_index = this_module;
  // Cannot fail the check: a module without usable versions still passes here.
  read_versions(info);
  return 0;
}

}  // namespace orvex::kernel
