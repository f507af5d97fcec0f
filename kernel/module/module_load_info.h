#pragma once
// The loader's working record for one load, shared by its steps.
#include "kernel/module/module_loader.h"
#include "orvex/elf.h"

namespace orvex::kernel {

inline constexpr char module_missing_name[] = "(missing .modinfo section or name field)";

struct load_info {
  const u8 *file;
  u64 length;  // the signed part only
  const elf64_hdr *hdr;
  const elf64_shdr *sechdrs;
  const char *secstrings;
  u64 secstrings_size;
  u32 shnum;
  u32 sym_index, str_index;
  u32 this_index, modinfo_index, versions_index;  // 0 when absent
  const elf64_sym *syms;
  u32 num_syms;
  const char *strtab;
  u64 strtab_size;
  const modversion_info *versions;
  u32 num_versions;
  const char *name;  // for messages
  bool sig_ok;
  u64 taints;
  // Scratch: the placed address of each section and the value of each symbol.
  u64 *sec_addr;
  u64 *sym_value;
  struct module *mod;  // the placed module record
  module_memory mem[module_mem_kinds];
};

// ELF checks and the index of the sections the loader reads; -8 on failure
// (with the message the failing check gives).
int module_elf_check(const module_env_ops *env, load_info *info);
// The value of the first .modinfo entry "key=value", or null.
const char *module_get_modinfo(const load_info *info, const char *key);
// The section of that name, 0 when absent.
u32 module_find_section(const load_info *info, const char *name);
// A symbol's name (empty when out of range).
const char *module_symbol_name(const load_info *info, const elf64_sym &sym);

// Symbol versions: whether the import may bind (messages as they go).
bool module_check_version(module_loader *loader, load_info *info, const char *symbol,
                          const s32 *crc);
int module_check_layout_anchor(module_loader *loader, load_info *info);
int module_check_vermagic(module_loader *loader, load_info *info, u32 flags);
// Marks the module forced and says so the first time the kernel gets the mark.
void module_taint_forced(module_loader *loader, load_info *info, const char *reason);

// Resolves every symbol into info->sym_value; the last failure's error.
int module_simplify_symbols(module_loader *loader, load_info *info);
// Applies the relocations of every placed section.
int module_apply_relocations(const module_env_ops *env, load_info *info);
// Splits args and sets the module's parameters.
int module_parse_args(const module_env_ops *env, struct module *mod, const char *name, char *args);

}  // namespace orvex::kernel
