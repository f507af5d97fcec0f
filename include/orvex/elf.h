/*
 * Gives file bytes a typed shape, so a reader can overlay these structs on an ELF image; the
 * assertions pin sizes and offsets to the on-disk format. The file header leads to two tables,
 * segments through e_phoff and sections through e_shoff. A relocation picks its symbol through
 * r_info, and the symbol's st_shndx leads back to a section.
 */
#pragma once
// ELF64 records (little-endian x86-64): the kernel proper's executable, read
// by the unpacker, and the relocatable objects that the module loader binds.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

inline constexpr u8 elf_magic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr u32 elf_ident_size = 16;
inline constexpr u8 elf_class_64 = 2;
inline constexpr u8 elf_data_lsb = 1;
inline constexpr u16 elf_type_rel = 1;
inline constexpr u16 elf_type_exec = 2;
inline constexpr u16 elf_machine_x86_64 = 62;

struct elf64_hdr {
  u8 e_ident[elf_ident_size];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u64 e_entry;
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(elf64_hdr) == 64);
static_assert(offsetof(elf64_hdr, e_type) == 16);
static_assert(offsetof(elf64_hdr, e_entry) == 24);
static_assert(offsetof(elf64_hdr, e_phoff) == 32);
static_assert(offsetof(elf64_hdr, e_shoff) == 40);
static_assert(offsetof(elf64_hdr, e_phentsize) == 54);
static_assert(offsetof(elf64_hdr, e_phnum) == 56);
static_assert(offsetof(elf64_hdr, e_shstrndx) == 62);

// p_type
inline constexpr u32 pt_load = 1;
inline constexpr u32 pt_note = 4;
// p_flags
inline constexpr u32 pf_x = 1;
inline constexpr u32 pf_w = 2;
inline constexpr u32 pf_r = 4;

struct elf64_phdr {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  // May exceed p_filesz; the bytes past the file's part are zero-filled in memory.
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(elf64_phdr) == 56);
static_assert(offsetof(elf64_phdr, p_offset) == 8);
static_assert(offsetof(elf64_phdr, p_vaddr) == 16);
static_assert(offsetof(elf64_phdr, p_paddr) == 24);
static_assert(offsetof(elf64_phdr, p_filesz) == 32);
static_assert(offsetof(elf64_phdr, p_memsz) == 40);
static_assert(offsetof(elf64_phdr, p_align) == 48);

// sh_type
inline constexpr u32 sht_progbits = 1;
inline constexpr u32 sht_symtab = 2;
inline constexpr u32 sht_strtab = 3;
inline constexpr u32 sht_rela = 4;
// Takes no file space, so sh_size counts memory only and nothing is to be read at sh_offset.
inline constexpr u32 sht_nobits = 8;
// sh_flags
inline constexpr u64 shf_write = 0x1;
inline constexpr u64 shf_alloc = 0x2;
// Bit 2 means execute here but read in p_flags, so the two flag sets cannot be interchanged.
inline constexpr u64 shf_execinstr = 0x4;

struct elf64_shdr {
  u32 sh_name;
  u32 sh_type;
  u64 sh_flags;
  u64 sh_addr;
  u64 sh_offset;
  u64 sh_size;
  u32 sh_link;
  // For sht_rela, the section being patched, while sh_link names the symbol table.
  u32 sh_info;
  u64 sh_addralign;
  u64 sh_entsize;
};
static_assert(sizeof(elf64_shdr) == 64);
static_assert(offsetof(elf64_shdr, sh_addr) == 16);
static_assert(offsetof(elf64_shdr, sh_size) == 32);
static_assert(offsetof(elf64_shdr, sh_entsize) == 56);

// st_shndx
inline constexpr u16 shn_undef = 0;
// Reserved values from here up are not section indices and must be told apart before indexing the
// section table.
inline constexpr u16 shn_abs = 0xFFF1;
inline constexpr u16 shn_common = 0xFFF2;

struct elf64_sym {
  u32 st_name;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
  u64 st_value;
  u64 st_size;
};
static_assert(sizeof(elf64_sym) == 24);
static_assert(offsetof(elf64_sym, st_shndx) == 6);
static_assert(offsetof(elf64_sym, st_value) == 8);

struct elf64_rela {
  u64 r_offset;
  u64 r_info;
  s64 r_addend;
};
static_assert(sizeof(elf64_rela) == 24);

// With info 0x5'0000'0002 the symbol index is 5 and the type is 2, r_x86_64_pc32.
constexpr u32 elf64_r_sym(u64 info) { return static_cast<u32>(info >> 32); }
constexpr u32 elf64_r_type(u64 info) { return static_cast<u32>(info); }

// x86-64 relocation types
inline constexpr u32 r_x86_64_none = 0;
inline constexpr u32 r_x86_64_64 = 1;
inline constexpr u32 r_x86_64_pc32 = 2;
inline constexpr u32 r_x86_64_plt32 = 4;
inline constexpr u32 r_x86_64_32 = 10;
// The stored word must sign-extend to the full value: 0xffff'ffff'8100'0000 fits here but not
// r_x86_64_32, which zero-extends.
inline constexpr u32 r_x86_64_32s = 11;
inline constexpr u32 r_x86_64_pc64 = 24;

}  // namespace orvex
