#pragma once
// The module loader: binds a module file to the kernel proper (signature,
// ELF checks, layout anchor, version magic, symbol versions and resolution,
// information entries, relocation, parameters) and runs its init; unloading
// runs its exit and frees it.
#include "kernel/module/module_env.h"
#include "kernel/module/module_sig.h"
#include "orvex/module.h"

namespace orvex::kernel {

// Load flags.
inline constexpr u32 module_ignore_modversions = 1u << 0;
inline constexpr u32 module_ignore_vermagic = 1u << 1;

// One export table: sorted by name, with one checksum per entry (or none).
struct export_table {
  const kernel_symbol *syms;
  u32 count;
  const s32 *crcs;
};

struct module_loader_config {
  const module_env_ops *env;
  export_table kernel_exports;
  module_keyring trusted_keys;
  module_keyring platform_keys;
  const char *vermagic;
  bool sig_enforce;
  bool retpoline_required;
};

struct module_loader {
  module_loader_config config;
  u64 kernel_taints;
  bool warned_no_symbol_version;
  list_head modules;  // every module from its layout on, in load order
};

// What one load attempt came to, for the report.
struct module_load_result {
  int status;
  bool sig_ok;
  u64 taints;                  // the module's own
  char name[module_name_len];  // from .modinfo; empty when the file was refused before it was read
};

void module_loader_init(module_loader *loader, const module_loader_config &config);

// Binds the file (length bytes, signature trailer included), applies the
// space-separated parameters in args (written in place) and runs init.
// Returns 0 with *out set, or the negative error that ended the load (after
// which nothing of the module is left).
int load_module(module_loader *loader, const u8 *file, u64 length, char *args, u32 flags,
                module **out, module_load_result *result);

// Runs the module's exit and frees it.
void unload_module(module_loader *loader, struct module *mod);

// The export of that name: the kernel proper's tables first, then those of
// the modules already loaded (a module still being set up is skipped).
// *crc gets its checksum, or null when its table has none.
const kernel_symbol *module_find_symbol(const module_loader *loader, const char *name,
                                        const s32 **crc);

// The standard int parameter: whole-string base-0 conversion into the int at
// kp->arg (-22 bad text, -34 out of range); get writes "%i\n".
extern "C" const kernel_param_ops param_ops_int;
extern "C" int param_set_int(const char *value, const kernel_param *kp);
extern "C" int param_get_int(char *buffer, const kernel_param *kp);

}  // namespace orvex::kernel
