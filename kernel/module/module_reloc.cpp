// Relocation of a placed module: the types a module built for the kernel
// code model uses, each value checked to fit its field.
#include "boot/lib/string.h"
#include "kernel/module/module_load_info.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

// A width of 0 marks a type the loader does not handle, and apply_one refuses the module for it.
u32 field_width(u32 type) {
  switch (type) {
    case r_x86_64_64: return 8;
    case r_x86_64_32:
    case r_x86_64_32s:
    case r_x86_64_pc32:
    case r_x86_64_plt32: return 4;
    default: return 0;
  }
}

int overflow(const module_env_ops *env, const load_info *info, u32 type, u64 value) {
  module_logf(env, "overflow in relocation type %d val %llx\n", static_cast<int>(type),
              static_cast<unsigned long long>(value));
  module_logf(env, "%s: module likely not compiled with -mcmodel=kernel\n", info->name);
  return -err::noexec;
}

int apply_one(const module_env_ops *env, const load_info *info, const elf64_shdr &target,
              const elf64_rela &rela) {
  u32 type = elf64_r_type(rela.r_info);
  u32 sym = elf64_r_sym(rela.r_info);
  if (type == r_x86_64_none)
    return 0;
  u32 width = field_width(type);
  if (width == 0) {
    module_logf(env, "%s: Unknown rela relocation: %llu\n", info->name,
                static_cast<unsigned long long>(type));
    return -err::noexec;
  }
  // The offset is compared first so that the subtraction cannot wrap. In a section of 0x10 bytes,
  // a 4-byte field at offset 0xd has only 3 bytes left and is refused.
  if (sym >= info->num_syms || rela.r_offset > target.sh_size ||
      width > target.sh_size - rela.r_offset) {
    module_logf(env, "%s: bad relocation at offset 0x%llx\n", info->name,
                static_cast<unsigned long long>(rela.r_offset));
    return -err::noexec;
  }
  u8 *loc = reinterpret_cast<u8 *>(target.sh_addr) + rela.r_offset;
  u64 value = info->sym_value[sym] + static_cast<u64>(rela.r_addend);
  switch (type) {
    case r_x86_64_64: memcpy(loc, &value, 8); return 0;
    // This field is zero-extended when used, the signed one below sign-extended.
    // 0xffffffff81000000 therefore fails here but passes as r_x86_64_32s.
    case r_x86_64_32:
      if (value != static_cast<u32>(value))
        return overflow(env, info, type, value);
      break;
    case r_x86_64_32s:
      if (static_cast<s64>(value) != static_cast<s32>(value))
        return overflow(env, info, type, value);
      break;
    default:  // PC32, PLT32
      // Relative to the field's own final address: a value of 0x1000 for a field at 0x1010 gives
      // -0x10, stored as 0xfffffff0.
      value -= reinterpret_cast<u64>(loc);
      if (static_cast<s64>(value) != static_cast<s32>(value))
        return overflow(env, info, type, value);
      break;
  }
  u32 field = static_cast<u32>(value);
  memcpy(loc, &field, 4);
  return 0;
}

}  // namespace

// Stops at the first failure and leaves the earlier fields patched, which is harmless because the
// caller then frees the module's memory.
int module_apply_relocations(const module_env_ops *env, load_info *info) {
  for (u32 i = 1; i < info->shnum; ++i) {
    const elf64_shdr &rel = info->sechdrs[i];
    if (rel.sh_type != sht_rela || rel.sh_info == 0 || rel.sh_info >= info->shnum)
      continue;
    if (info->sec_addr[rel.sh_info] == 0)
      continue;  // a section that is not placed
    if (rel.sh_link != info->sym_index || rel.sh_entsize != sizeof(elf64_rela) ||
        rel.sh_size % sizeof(elf64_rela) != 0 || rel.sh_offset % alignof(elf64_rela) != 0) {
      return -err::noexec;
    }
    // Works on a copy of the header, since the one in the file is const and does not hold the
    // placed address that apply_one needs.
    elf64_shdr target = info->sechdrs[rel.sh_info];
    target.sh_addr = info->sec_addr[rel.sh_info];
    auto *relas = reinterpret_cast<const elf64_rela *>(info->file + rel.sh_offset);
    for (u64 r = 0; r < rel.sh_size / sizeof(elf64_rela); ++r) {
      int rc = apply_one(env, info, target, relas[r]);
      if (rc != 0)
        return rc;
    }
  }
  return 0;
}

}  // namespace orvex::kernel
