#include "kernel/module_area.h"

#include "boot/lib/string.h"
#include "kernel/arch.h"
#include "kernel/early_setup.h"
#include "kernel/kernel_log.h"
#include "orvex/errno.h"
#include "orvex/x86_cpuid.h"
#include "orvex/x86_msr.h"
#include "orvex/x86_paging.h"
#include "orvex/x86_regs.h"

namespace orvex::kernel {
namespace {

constexpr u32 area_pages = module_area_size / module_page_size;
constexpr u32 scratch_size = 0x4'0000;  // the loader's bookkeeping and file copies

struct module_area_state {
  u8 *base;        // virtual start of the area
  u64 used;        // bytes handed out, from the start
  u64 no_execute;  // the NX bit, or 0 when the processor has none
  u64 scratch_used;
};

__attribute__((section(".zerodata"), aligned(4096))) u8 area_backing[module_area_size];
__attribute__((section(".zerodata"), aligned(4096))) u64 area_ptes[entries_per_table];
__attribute__((section(".zerodata"), aligned(16))) u8 scratch_area[scratch_size];
__attribute__((section(".zerodata"))) module_area_state area;

u64 phys_of(const void *kernel_address) {
  return reinterpret_cast<u64>(kernel_address) - kernel_early.virt_base + kernel_early.phys_base;
}

u64 *pte_of(const void *address) {
  u64 index = (reinterpret_cast<const u8 *>(address) - area.base) / module_page_size;
  return &area_ptes[index];
}

void set_pages(u8 *base, u64 size, u64 flags) {
  for (u64 off = 0; off < size; off += module_page_size) {
    u64 *pte = pte_of(base + off);
    *pte = (*pte & pte_address_mask) | flags;
    invlpg(reinterpret_cast<u64>(base + off));
  }
}

u64 kind_flags(module_mem_kind kind) {
  switch (kind) {
    case module_mem_text: return pte_present;
    case module_mem_rodata: return pte_present | area.no_execute;
    default: return pte_present | pte_writable | area.no_execute;
  }
}

u8 *area_alloc(void *, u64 size, module_mem_kind) {
  if (size % module_page_size != 0 || size > module_area_size - area.used)
    return nullptr;
  u8 *p = area.base + area.used;
  area.used += size;
  set_pages(p, size, pte_present | pte_writable | area.no_execute);
  memset(p, 0, size);
  return p;
}

void area_free(void *, u8 *base, u64 size, module_mem_kind) { set_pages(base, size, 0); }

int area_protect(void *, u8 *base, u64 size, module_mem_kind kind) {
  set_pages(base, size, kind_flags(kind));
  return 0;
}

// The loader's scratch is released whole after each load, so a bump
// allocator that starts again when nothing is held is enough.
void *scratch_alloc(void *, u64 size) {
  u64 rounded = (size + 15) & ~u64{15};
  if (rounded > scratch_size - area.scratch_used)
    return nullptr;
  void *p = scratch_area + area.scratch_used;
  area.scratch_used += rounded;
  return p;
}

void scratch_free(void *, void *p, u64) {
  // Frees go in reverse order of allocation here: step back to p.
  area.scratch_used = static_cast<u64>(static_cast<u8 *>(p) - scratch_area);
}

void area_log(void *, const char *message) { kernel_log_line(message); }

const module_env_ops area_ops = {area_alloc,   area_free, area_protect, scratch_alloc,
                                 scratch_free, area_log,  nullptr};

}  // namespace

bool module_area_init() {
  area.base = reinterpret_cast<u8 *>(module_area_virt(kernel_early.virt_base, kernel_early.extent));
  // The early set-up made every table on the way; a new one now would be
  // entered by its virtual address, so none may be taken.
  u32 pool_used = kernel_early.tables.pool_used;
  u64 *pde = page_tables_directory_entry(&kernel_early.tables, reinterpret_cast<u64>(area.base));
  if (pde == nullptr || kernel_early.tables.pool_used != pool_used || !(*pde & pte_page_size))
    return false;
  u32 a, b, c, d;
  cpuid(cpuid_leaf_ext_features, &a, &b, &c, &d);
  if (d & cpuid_ext1_edx_nx) {
    write_msr(x86_msr_efer, read_msr(x86_msr_efer) | x86_efer_nxe);
    area.no_execute = pte_no_execute;
  }
  // Read-only module pages bind the kernel proper's own writes too.
  write_cr0(read_cr0() | x86_cr0_wp);
  for (u32 i = 0; i < area_pages; ++i)
    area_ptes[i] = phys_of(area_backing + i * module_page_size);
  // The table itself is reached through the identity map of low memory.
  *pde = phys_of(area_ptes) | pte_present | pte_writable;
  for (u32 i = 0; i < area_pages; ++i)
    invlpg(reinterpret_cast<u64>(area.base) + i * module_page_size);
  return true;
}

const module_env_ops *module_area_env() { return &area_ops; }

module_page_state module_area_page(const void *address) {
  u64 pte = *pte_of(address);
  return module_page_state{(pte & pte_present) != 0, (pte & pte_writable) != 0,
                           (pte & pte_present) && !(pte & pte_no_execute)};
}

}  // namespace orvex::kernel
