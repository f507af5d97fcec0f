// Export lookup and the resolution of a module's symbols.
#include "boot/lib/string.h"
#include "kernel/module/module_load_info.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

constexpr u8 stb_weak = 2;

// The binding sits in the high four bits of st_info: 0x20 gives 2, which is stb_weak.
constexpr u8 symbol_binding(u8 info) { return info >> 4; }

// Binary search by name in byte order.
const kernel_symbol *find_in_table(const export_table &table, const char *name, const s32 **crc) {
  // The search range is [low, high), so an empty table falls straight through to null. The table
  // must be sorted ascending as strcmp orders names, or a present name can be missed.
  u32 low = 0, high = table.count;
  while (low < high) {
    u32 mid = low + (high - low) / 2;
    int order = strcmp(name, kernel_symbol_name(&table.syms[mid]));
    if (order == 0) {
      *crc = table.crcs != nullptr ? &table.crcs[mid] : nullptr;
      return &table.syms[mid];
    }
    if (order < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return nullptr;
}

module *module_of(list_head *link) {
  return reinterpret_cast<module *>(reinterpret_cast<u8 *>(link) - offsetof(module, list));
}

int resolve(module_loader *loader, load_info *info, const char *name, u64 *value) {
  const s32 *crc = nullptr;
  const kernel_symbol *sym = module_find_symbol(loader, name, &crc);
  if (sym == nullptr)
    return -err::noent;
  if (!module_check_version(loader, info, name, crc))
    return -err::inval;
  *value = kernel_symbol_value(sym);
  return 0;
}

}  // namespace

// The kernel proper's exports are searched first, so a module exporting the same name cannot
// replace one. On a miss *crc is left as the caller set it.
const kernel_symbol *module_find_symbol(const module_loader *loader, const char *name,
                                        const s32 **crc) {
  if (const kernel_symbol *sym = find_in_table(loader->config.kernel_exports, name, crc))
    return sym;
  auto *head = const_cast<list_head *>(&loader->modules);
  for (list_head *link = head->next; link != head; link = link->next) {
    module *mod = module_of(link);
    if (mod->state == module_state_unformed)
      continue;
    export_table table{mod->syms, mod->num_syms, mod->crcs};
    if (const kernel_symbol *sym = find_in_table(table, name, crc))
      return sym;
  }
  return nullptr;
}

// A bad symbol does not stop the loop, so one pass logs the unresolved names together; the last
// error met is returned. Index 0 is skipped as ELF's reserved null symbol.
int module_simplify_symbols(module_loader *loader, load_info *info) {
  const module_env_ops *env = loader->config.env;
  int ret = 0;
  for (u32 i = 1; i < info->num_syms; ++i) {
    const elf64_sym &sym = info->syms[i];
    const char *name = module_symbol_name(info, sym);
    switch (sym.st_shndx) {
      case shn_common:
        module_logf(env, "%s: please compile with -fno-common\n", info->name);
        ret = -err::noexec;
        break;
      case shn_abs: info->sym_value[i] = sym.st_value; break;
      case shn_undef: {
        int rc = resolve(loader, info, name, &info->sym_value[i]);
        // A weak symbol that is not exported is accepted and its sym_value stays untouched. A
        // version mismatch comes back as -err::inval, so it fails even for a weak symbol.
        if (rc == 0 || (rc == -err::noent && symbol_binding(sym.st_info) == stb_weak))
          break;
        module_logf(env, "%s: Unknown symbol %s (err %d)\n", info->name, name, rc);
        ret = rc;
        break;
      }
      default:
        // Bounds the index into sec_addr. Past this check, a section at 0x5000 and st_value 0x40
        // give 0x5040.
        if (sym.st_shndx >= info->shnum) {
          ret = -err::noexec;
          break;
        }
        info->sym_value[i] = info->sec_addr[sym.st_shndx] + sym.st_value;
        break;
    }
  }
  return ret;
}

}  // namespace orvex::kernel
