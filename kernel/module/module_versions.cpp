// Symbol versions and version magic: what ties a module to the kernel proper
// it was built for.
#include "boot/lib/string.h"
#include "kernel/module/module_load_info.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

constexpr char layout_anchor[] = "module_layout";

// With symbol versions the release before the first blank may differ.
bool same_magic(const char *a, const char *b, bool has_versions) {
  // Both pointers stop at the blank, so "6.1.0 SMP" and "6.1.9 SMP" compare as equal " SMP" tails;
  // a string without a blank is reduced to an empty one.
  if (has_versions) {
    while (*a != 0 && *a != ' ')
      ++a;
    while (*b != 0 && *b != ' ')
      ++b;
  }
  return strcmp(a, b) == 0;
}

}  // namespace

// The message is logged just the first time, while the loader's taint bit is still clear;
// info->taints is set regardless, so the module itself stays marked.
void module_taint_forced(module_loader *loader, load_info *info, const char *reason) {
  if (!(loader->kernel_taints & taint_forced_module)) {
    module_logf(loader->config.env, "%s: %s: kernel tainted.\n", info->name, reason);
  }
  loader->kernel_taints |= taint_forced_module;
  info->taints |= taint_forced_module;
}

bool module_check_version(module_loader *loader, load_info *info, const char *symbol,
                          const s32 *crc) {
  if (crc == nullptr)
    return true;
  if (info->versions_index == 0) {
    module_taint_forced(loader, info, symbol);
    return true;
  }
  // The u32 cast stops sign extension: a crc of -1 must become 0xffffffff, not 0xffffffffffffffff,
  // to equal a 32-bit value held in v.crc.
  const u64 expected = static_cast<u32>(*crc);
  for (u32 i = 0; i < info->num_versions; ++i) {
    const modversion_info &v = info->versions[i];
    // A name that fills the whole field has no NUL and matches nothing.
    if (strnlen(v.name, module_name_len) == module_name_len || strcmp(v.name, symbol) != 0)
      continue;
    if (v.crc == expected)
      return true;
    module_logf(loader->config.env, "%s: disagrees about version of symbol %s\n", info->name,
                symbol);
    return false;
  }
  // A version table that lacks the symbol is tolerated without tainting; the flag lives in the
  // loader, so the message appears once across modules.
  if (!loader->warned_no_symbol_version) {
    loader->warned_no_symbol_version = true;
    module_logf(loader->config.env, "%s: no symbol version for %s\n", info->name, symbol);
  }
  return true;
}

// Without the anchor export there is nothing to compare, so the result is 0. A mismatch becomes
// -err::noexec here, not the -err::inval that resolve gives.
int module_check_layout_anchor(module_loader *loader, load_info *info) {
  const s32 *crc = nullptr;
  const kernel_symbol *anchor = module_find_symbol(loader, layout_anchor, &crc);
  if (anchor == nullptr)
    return 0;
  return module_check_version(loader, info, layout_anchor, crc) ? 0 : -err::noexec;
}

// A missing vermagic, or the flag to ignore it, taints the module and lets it through; a string
// that differs refuses it.
int module_check_vermagic(module_loader *loader, load_info *info, u32 flags) {
  const char *magic =
      (flags & module_ignore_vermagic) ? nullptr : module_get_modinfo(info, "vermagic");
  if (magic == nullptr) {
    module_taint_forced(loader, info, "bad vermagic");
    return 0;
  }
  if (!same_magic(magic, loader->config.vermagic, info->versions_index != 0)) {
    module_logf(loader->config.env, "%s: version magic '%s' should be '%s'\n", info->name, magic,
                loader->config.vermagic);
    return -err::noexec;
  }
  return 0;
}

}  // namespace orvex::kernel
