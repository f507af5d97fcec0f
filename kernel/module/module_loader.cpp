// The loader's main line: each step of a load in order, and the undoing of
// what was set up when one fails.
#include "kernel/module/module_loader.h"

#include "boot/lib/string.h"
#include "kernel/module/module_load_info.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

// Works only when align is a power of two, because the mask clears the low bits: round_up(0x1234,
// 0x1000) is 0x2000, and 0 stays 0.
u64 round_up(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

// The list is circular with head as its sentinel. In an empty list head->prev is head itself, so
// the same four writes cover that case too.
void list_add_tail(list_head *head, list_head *link) {
  link->prev = head->prev;
  link->next = head;
  head->prev->next = link;
  head->prev = link;
}

// Clears the link afterwards, so a walk over the list must not step on from a removed entry.
void list_del(list_head *link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = nullptr;
}

// The links sit inside the module records, so each record is found by stepping back from its link.
// Modules in any state count, which is why the caller must ask before it links the new record:
// otherwise the module would find itself.
bool name_loaded(const module_loader *loader, const char *name) {
  for (const list_head *link = loader->modules.next; link != &loader->modules; link = link->next) {
    auto *mod = reinterpret_cast<const module *>(reinterpret_cast<const u8 *>(link) -
                                                 offsetof(module, list));
    if (strcmp(mod->name, name) == 0)
      return true;
  }
  return false;
}

// The signature check. A forced load (symbol versions or version magic to be
// ignored) is never taken as signed, so enforcement still refuses it.
int check_signature(module_loader *loader, load_info *info, u32 flags) {
  const module_loader_config &config = loader->config;
  int rc = -err::nodata;
  // With either flag set the trailer is not looked at: rc stays -err::nodata and info->length
  // still covers the whole file.
  if (!(flags & (module_ignore_modversions | module_ignore_vermagic))) {
    module_sig_parts parts;
    rc = module_sig_split(info->file, info->length, config.env, &parts);
    // Any result but -err::nodata means the magic was found, so it is cut from the length even
    // when the record before it is bad.
    if (rc != -err::nodata)
      info->length -= module_sig_magic_len;
    if (rc == 0) {
      // Set before the verification, so a module let through with an unknown key is also read only
      // up to the end of its signed part.
      info->length = parts.signed_length;
      rc = pkcs7_verify_detached(info->file, parts.signed_length, parts.pkcs7, parts.pkcs7_length,
                                 &config.trusted_keys, &config.platform_keys);
      if (rc == 0) {
        info->sig_ok = true;
        return 0;
      }
    }
  }
  const char *reason;
  // The three cases that set a reason and go on are fatal only under enforcement. Any other error,
  // such as -err::badmsg for a malformed trailer, ends the load through the default case.
  switch (rc) {
    case -err::nodata: reason = "unsigned module"; break;
    case -err::nopkg: reason = "module with unsupported crypto"; break;
    case -err::nokey: reason = "module with unavailable key"; break;
    case -err::keyrejected:
      // A signature that does not verify ends the load whether or not
      // signatures are enforced.
      module_logf(config.env, "Loading of %s is rejected\n", "module with bad signature");
      return rc;
    default: return rc;
  }
  if (config.sig_enforce) {
    module_logf(config.env, "Loading of %s is rejected\n", reason);
    // All three reasons come back as the same error under enforcement, whatever rc was.
    return -err::keyrejected;
  }
  return 0;
}

// The module record goes to data even if its section is not marked writable, since the loader
// writes to it after the pages are protected. The write flag is tested before the execute flag, so
// a section with both lands in data and is not executable.
module_mem_kind kind_of(const load_info *info, u32 index) {
  const elf64_shdr &s = info->sechdrs[index];
  if (index == info->this_index || (s.sh_flags & shf_write))
    return module_mem_data;
  return (s.sh_flags & shf_execinstr) ? module_mem_text : module_mem_rodata;
}

bool placed(const load_info *info, u32 index) {
  const elf64_shdr &s = info->sechdrs[index];
  // .modinfo and __versions are read from the file, never kept.
  return (s.sh_flags & shf_alloc) && index != info->modinfo_index &&
         index != info->versions_index && s.sh_type != sht_rela && s.sh_type != sht_symtab &&
         s.sh_type != sht_strtab;
}

// Room for the copies of the information entries the record keeps.
constexpr const char *kept_keys[] = {"srcversion", "qvosversion"};

// Counts each value with its NUL. keep_text copies without a bound, so each key it is called with
// must be in kept_keys, or the copies would run past the room reserved here.
u64 kept_text_size(const load_info *info) {
  u64 size = 0;
  for (const char *key : kept_keys) {
    if (const char *value = module_get_modinfo(info, key))
      size += strlen(value) + 1;
  }
  return size;
}

const char *keep_text(const load_info *info, const char *key, char **cursor) {
  const char *value = module_get_modinfo(info, key);
  if (value == nullptr)
    return nullptr;
  size_t n = strlen(value) + 1;
  char *copy = *cursor;
  memcpy(copy, value, n);
  *cursor += n;
  return copy;
}

// Resets each entry it frees, so a second call does nothing. The module record lives in the data
// memory, so info->mod must not be used afterwards.
void free_memory(const module_env_ops *env, load_info *info) {
  for (u32 k = 0; k < module_mem_kinds; ++k) {
    if (info->mem[k].base != nullptr) {
      env->free(env->ctx, info->mem[k].base, info->mem[k].size, static_cast<module_mem_kind>(k));
      info->mem[k] = module_memory{};
    }
  }
}

// Places every kept section in one of the three memory kinds.
int layout_and_allocate(const module_env_ops *env, load_info *info, char **kept_text) {
  u64 size[module_mem_kinds] = {};
  // The first pass only measures: sec_addr holds offsets within a kind until the copying pass
  // turns them into addresses. Section 0 is the reserved null entry of an ELF file.
  for (u32 i = 1; i < info->shnum; ++i) {
    if (!placed(info, i))
      continue;
    const elf64_shdr &s = info->sechdrs[i];
    module_mem_kind k = kind_of(info, i);
    u64 align = s.sh_addralign == 0 ? 1 : s.sh_addralign;
    // With 0x13 bytes used so far and an alignment of 16, a section of 0x24 bytes gets offset 0x20
    // and the kind's size becomes 0x44.
    info->sec_addr[i] = round_up(size[k], align);
    size[k] = info->sec_addr[i] + s.sh_size;
  }
  // The kept strings follow the last data section. They are plain characters and need no
  // alignment.
  u64 kept_offset = size[module_mem_data];
  size[module_mem_data] += kept_text_size(info);
  for (u32 k = 0; k < module_mem_kinds; ++k) {
    // A kind with nothing in it keeps a null base, which protecting and freeing both skip.
    if (size[k] == 0)
      continue;
    u64 bytes = round_up(size[k], module_page_size);
    info->mem[k].base = env->alloc(env->ctx, bytes, static_cast<module_mem_kind>(k));
    if (info->mem[k].base == nullptr) {
      free_memory(env, info);
      return -err::nomem;
    }
    info->mem[k].size = bytes;
  }
  for (u32 i = 1; i < info->shnum; ++i) {
    if (!placed(info, i))
      continue;
    const elf64_shdr &s = info->sechdrs[i];
    u8 *dest = info->mem[kind_of(info, i)].base + info->sec_addr[i];
    info->sec_addr[i] = reinterpret_cast<u64>(dest);
    // Sections without file contents are not copied and rely on the allocator's memory being
    // zeroed.
    if (s.sh_type != sht_nobits)
      memcpy(dest, info->file + s.sh_offset, s.sh_size);
  }
  *kept_text = reinterpret_cast<char *>(info->mem[module_mem_data].base + kept_offset);
  info->mod = reinterpret_cast<module *>(info->sec_addr[info->this_index]);
  return 0;
}

// The module's own export table and parameter records, where it has them.
void find_module_sections(load_info *info) {
  module *mod = info->mod;
  if (u32 i = module_find_section(info, module_ksymtab_section); i != 0 && info->sec_addr[i] != 0) {
    mod->syms = reinterpret_cast<const kernel_symbol *>(info->sec_addr[i]);
    mod->num_syms = static_cast<u32>(info->sechdrs[i].sh_size / sizeof(kernel_symbol));
    u32 c = module_find_section(info, module_kcrctab_section);
    // Checksums are taken only when there is exactly one per export: 3 exports need 12 bytes. On a
    // mismatch mod->crcs is left as it was.
    if (c != 0 && info->sec_addr[c] != 0 &&
        info->sechdrs[c].sh_size == u64{mod->num_syms} * sizeof(s32)) {
      mod->crcs = reinterpret_cast<const s32 *>(info->sec_addr[c]);
    }
  }
  if (u32 i = module_find_section(info, module_param_section); i != 0 && info->sec_addr[i] != 0) {
    mod->kp = reinterpret_cast<kernel_param *>(info->sec_addr[i]);
    mod->num_kp = static_cast<u32>(info->sechdrs[i].sh_size / sizeof(kernel_param));
  }
}

// The information entries' notes and taints, and the copies the record keeps.
void check_modinfo(module_loader *loader, load_info *info, char *kept_text) {
  const module_env_ops *env = loader->config.env;
  if (module_get_modinfo(info, "intree") == nullptr) {
    module_logf(env, "%s: loading out-of-tree module taints kernel.\n", info->name);
    // The kernel's mark outlasts this load, since a later failure does not take it back;
    // info->taints is the module's own share, copied to the record afterwards.
    loader->kernel_taints |= taint_oot_module;
    info->taints |= taint_oot_module;
  }
  if (loader->config.retpoline_required && module_get_modinfo(info, "retpoline") == nullptr) {
    module_logf(env, "%s: loading module not compiled with retpoline compiler.\n", info->name);
  }
  if (!info->sig_ok) {
    // Tested before the mark is set, so the message appears only for the first such module.
    if (!(loader->kernel_taints & taint_unsigned_module)) {
      module_logf(env,
                  "%s: module verification failed: signature and/or required key missing - "
                  "tainting kernel\n",
                  info->name);
    }
    loader->kernel_taints |= taint_unsigned_module;
    info->taints |= taint_unsigned_module;
  }
  info->mod->srcversion = keep_text(info, "srcversion", &kept_text);
  info->mod->qvosversion = keep_text(info, "qvosversion", &kept_text);
}

// Must follow relocation, which writes into text and rodata. It stops at the first error with some
// kinds already protected; the caller then frees them all.
int protect_memory(const module_env_ops *env, load_info *info) {
  for (u32 k = 0; k < module_mem_kinds; ++k) {
    if (info->mem[k].base == nullptr)
      continue;
    int rc = env->protect(env->ctx, info->mem[k].base, info->mem[k].size,
                          static_cast<module_mem_kind>(k));
    if (rc != 0)
      return rc;
  }
  return 0;
}

// A missing init counts as success, and so does a positive return value once it has been logged.
// Only a negative value ends the load.
int run_init(module_loader *loader, load_info *info) {
  module *mod = info->mod;
  mod->state = module_state_coming;
  int rc = mod->init != nullptr ? mod->init() : 0;
  if (rc > 0) {
    module_logf(loader->config.env,
                "%s: init suspiciously returned %d, it should follow 0/-E convention\n", info->name,
                rc);
    rc = 0;
  }
  return rc;
}

// Everything after the file was read: placement, binding, parameters, init.
int bind_and_start(module_loader *loader, load_info *info, char *args, u32 flags) {
  const module_env_ops *env = loader->config.env;
  // Both checks run before any module memory exists, so their failures can return with nothing to
  // undo.
  int rc = module_check_layout_anchor(loader, info);
  if (rc == 0)
    rc = module_check_vermagic(loader, info, flags);
  if (rc != 0)
    return rc;

  char *kept_text = nullptr;
  rc = layout_and_allocate(env, info, &kept_text);
  if (rc != 0)
    return rc;
  module *mod = info->mod;
  // The record's name field must hold its NUL: a longer name is refused,
  // never cut short.
  if (strnlen(mod->name, module_name_len) == module_name_len || mod->name[0] == 0) {
    module_logf(env, "%s: module record name is not a NUL-terminated name\n", info->name);
    rc = -err::noexec;
  } else if (name_loaded(loader, mod->name)) {
    rc = -err::exist;
  }
  // The record is not on the list yet, so freeing the memory is the whole undoing here. From
  // list_add_tail on, a failure must also unlink it.
  if (rc != 0) {
    free_memory(env, info);
    return rc;
  }
  mod->state = module_state_unformed;
  list_add_tail(&loader->modules, &mod->list);
  // info lasts only as long as load_module, so the record keeps its own copy for unload_module to
  // free from.
  for (u32 k = 0; k < module_mem_kinds; ++k)
    mod->mem[k] = info->mem[k];

  // Symbol values must be in place first, because each relocation reads them from info->sym_value.
  rc = module_simplify_symbols(loader, info);
  if (rc == 0)
    rc = module_apply_relocations(env, info);
  if (rc == 0) {
    find_module_sections(info);
    check_modinfo(loader, info, kept_text);
    mod->sig_ok = info->sig_ok;
    mod->taints = info->taints;
    rc = protect_memory(env, info);
  }
  // Parameters are set before init runs, so init sees the values given in args.
  if (rc == 0)
    rc = module_parse_args(env, mod, info->name, args);
  if (rc == 0)
    rc = run_init(loader, info);
  if (rc != 0) {
    mod->state = module_state_going;
    // Unlink before freeing: the link is part of the record in data memory, and the neighbours
    // would otherwise point into freed memory.
    list_del(&mod->list);
    free_memory(env, info);
    return rc;
  }
  mod->state = module_state_live;
  return 0;
}

void fill_result(const load_info &info, int status, module_load_result *result) {
  result->status = status;
  result->sig_ok = info.sig_ok;
  result->taints = info.taints;
  result->name[0] = 0;
  // hdr is still null when the signature check refused the file, and then there is no name to copy
  // either. Longer names are cut to module_name_len - 1 characters, leaving room for the NUL.
  if (info.hdr != nullptr) {
    size_t n = strnlen(info.name, module_name_len - 1);
    memcpy(result->name, info.name, n);
    result->name[n] = 0;
  }
}

}  // namespace

void module_loader_init(module_loader *loader, const module_loader_config &config) {
  loader->config = config;
  loader->kernel_taints = 0;
  loader->warned_no_symbol_version = false;
  // An empty list points at itself, so the loader must stay at this address from here on.
  loader->modules.next = loader->modules.prev = &loader->modules;
}

int load_module(module_loader *loader, const u8 *file, u64 length, char *args, u32 flags,
                module **out, module_load_result *result) {
  const module_env_ops *env = loader->config.env;
  load_info info{};
  info.file = file;
  info.length = length;
  int rc = check_signature(loader, &info, flags);
  if (rc == 0)
    rc = module_elf_check(env, &info);
  void *scratch = nullptr;
  u64 scratch_size = 0;
  if (rc == 0) {
    // Index 0 stands for an absent section, so the version table is treated as missing.
    if (flags & module_ignore_modversions)
      info.versions_index = 0;
    // One block serves both arrays, section addresses first. With 10 sections and 40 symbols it
    // takes 400 bytes, and sym_value starts at byte 80.
    scratch_size = (u64{info.shnum} + info.num_syms) * sizeof(u64);
    scratch = env->scratch_alloc(env->ctx, scratch_size);
    if (scratch == nullptr)
      rc = -err::nomem;
  }
  if (rc == 0) {
    // The zeroes matter: an address of 0 is how later steps recognise a section that was not
    // placed.
    memset(scratch, 0, scratch_size);
    info.sec_addr = static_cast<u64 *>(scratch);
    info.sym_value = info.sec_addr + info.shnum;
    rc = bind_and_start(loader, &info, args, flags);
  }
  if (scratch != nullptr)
    env->scratch_free(env->ctx, scratch, scratch_size);
  if (result != nullptr)
    fill_result(info, rc, result);
  // After a failed bind info.mod may point into freed memory, so the caller gets null instead.
  if (out != nullptr)
    *out = rc == 0 ? info.mod : nullptr;
  return rc;
}

// exit runs while the module is still linked and its memory is intact; only then is it unlinked
// and freed.
void unload_module(module_loader *loader, struct module *mod) {
  const module_env_ops *env = loader->config.env;
  mod->state = module_state_going;
  if (mod->exit != nullptr)
    mod->exit();
  list_del(&mod->list);
  // The record lies in the memory being freed, so the table is copied out first; reading mod->mem
  // after the data kind is gone would be a use of freed memory.
  module_memory mem[module_mem_kinds];
  for (u32 k = 0; k < module_mem_kinds; ++k)
    mem[k] = mod->mem[k];
  for (u32 k = 0; k < module_mem_kinds; ++k) {
    if (mem[k].base != nullptr)
      env->free(env->ctx, mem[k].base, mem[k].size, static_cast<module_mem_kind>(k));
  }
}

}  // namespace orvex::kernel
