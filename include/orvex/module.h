#pragma once
// The records that bind a module to the kernel proper: the kernel proper's
// export tables, and what a module file carries (symbol versions, the module
// record, parameter records, the appended signature). Both sides compile this
// header, so every offset the other side reads is pinned here.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

// One export. Each member is relative to its own address, so the table needs
// no relocation beyond the build's own: value = &value_offset + value_offset.
struct kernel_symbol {
  s32 value_offset;
  s32 name_offset;
  s32 namespace_offset;
};
static_assert(sizeof(kernel_symbol) == 12);

inline u64 kernel_symbol_value(const kernel_symbol *sym) {
  return reinterpret_cast<u64>(&sym->value_offset) +
         static_cast<u64>(static_cast<s64>(sym->value_offset));
}
inline const char *kernel_symbol_name(const kernel_symbol *sym) {
  return reinterpret_cast<const char *>(&sym->name_offset) + sym->name_offset;
}
inline const char *kernel_symbol_namespace(const kernel_symbol *sym) {
  return reinterpret_cast<const char *>(&sym->namespace_offset) + sym->namespace_offset;
}

inline constexpr u32 module_name_len = 56;

// One record of a module's __versions section.
struct modversion_info {
  u64 crc;  // only the low half carries the checksum; the whole is compared
  char name[module_name_len];
};
static_assert(sizeof(modversion_info) == 64);

enum module_state : u32 {
  module_state_live = 0,
  module_state_coming = 1,
  module_state_going = 2,
  module_state_unformed = 3,
};

struct list_head {
  list_head *next;
  list_head *prev;
};

struct kernel_param;

// Where the loader placed one of a module's three memory kinds.
struct module_memory {
  u8 *base;
  u64 size;
};

enum module_mem_kind : u32 {
  module_mem_text = 0,    // read, execute
  module_mem_rodata = 1,  // read only
  module_mem_data = 2,    // read, write
  module_mem_kinds = 3,
};

// Taint bits a load can leave on the kernel proper and the module.
inline constexpr u64 taint_forced_module = 1ull << 1;
inline constexpr u64 taint_oot_module = 1ull << 12;
inline constexpr u64 taint_unsigned_module = 1ull << 13;

// The module record, in the module file's .gnu.linkonce.this_module. The file
// sets name, init and exit; the loader fills the rest.
struct alignas(64) module {
  module_state state;
  u32 reserved_state;
  list_head list;
  char name[module_name_len];
  // Filled by the loader.
  const kernel_symbol *syms;  // the module's own exports, sorted by name
  const s32 *crcs;
  u32 num_syms;
  u32 num_kp;
  kernel_param *kp;
  const char *srcversion;
  const char *qvosversion;
  u64 taints;
  u8 sig_ok;
  u8 async_probe_requested;
  u8 reserved_flags[6];
  module_memory mem[module_mem_kinds];
  u8 reserved_a[320 - 192];
  int (*init)();
  u8 reserved_b[1312 - 328];
  void (*exit)();
  u8 reserved_c[1408 - 1320];
};
static_assert(sizeof(module) == 1408);
static_assert(offsetof(module, name) == 24);
static_assert(offsetof(module, syms) == 80);
static_assert(offsetof(module, mem) == 144);
static_assert(offsetof(module, init) == 320);
static_assert(offsetof(module, exit) == 1312);

// The parameter may be given without a value.
inline constexpr u32 kernel_param_ops_opt = 1u << 0;

struct kernel_param_ops {
  u32 flags;
  int (*set)(const char *value, const kernel_param *kp);
  int (*get)(char *buffer, const kernel_param *kp);
  void (*free)(void *arg);
};
static_assert(sizeof(kernel_param_ops) == 32);

struct kernel_param {
  const char *name;
  struct module *mod;
  const kernel_param_ops *ops;
  u16 perm;
  s8 level;
  u8 flags;
  union {
    void *arg;
    const void *str;
    const void *arr;
  };
};
static_assert(sizeof(kernel_param) == 40);
static_assert(offsetof(kernel_param, ops) == 16);
static_assert(offsetof(kernel_param, perm) == 24);
static_assert(offsetof(kernel_param, arg) == 32);

// The buffer a parameter's get writes into.
inline constexpr u32 kernel_param_get_buffer = 4096;

// After the signed file: the PKCS#7 blob, this record, then the magic.
struct module_signature {
  u8 algo;
  u8 hash;
  u8 id_type;
  u8 signer_len;
  u8 key_id_len;
  u8 pad[3];
  u32 sig_len;  // big-endian
};
static_assert(sizeof(module_signature) == 12);

inline constexpr u8 module_sig_id_pkcs7 = 2;
inline constexpr char module_sig_magic[] = "~Module signature appended~\n";
inline constexpr u32 module_sig_magic_len = sizeof(module_sig_magic) - 1;
static_assert(module_sig_magic_len == 28);

// Section and symbol names both sides agree on.
inline constexpr char module_this_section[] = ".gnu.linkonce.this_module";
inline constexpr char module_versions_section[] = "__versions";
inline constexpr char module_modinfo_section[] = ".modinfo";
inline constexpr char module_param_section[] = "__param";
inline constexpr char module_ksymtab_section[] = "__ksymtab";
inline constexpr char module_kcrctab_section[] = "__kcrctab";

}  // namespace orvex
