#include "drivers/firmware/efi/stub/paging_depth.h"

#include "boot/common/paging_depth.h"
#include "boot/common/paging_trampoline.h"
#include "boot/common/pgtable.h"
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/protect.h"
#include "drivers/firmware/efi/stub/stub_machine.h"
#include "orvex/desc_ptr.h"
#include "orvex/x86_descriptors.h"
#include "orvex/x86_insn.h"

namespace orvex {

u64 efi_5level_trampoline;

void efi_paging_depth_reset() { efi_5level_trampoline = 0; }
// The boot GDT's first slots, marked accessed so the processor never writes them.
const u64 efi_5level_gdt[3] = {0, gdt_code32_descriptor | desc_accessed, gdt_code64_descriptor | desc_accessed};

namespace {

// CR3 also holds flags (PCID, write-through, cache-disable) below the table
// address; an entry must name only the table.
constexpr u64 cr3_table_mask = ~page_offset_mask;

u64 *table_at(u64 address) { return static_cast<u64 *>(efi_pointer(address)); }

}  // namespace

efi_status_t efi_setup_5level_paging() {
  if (!efi_is_64bit() || !cpu_has_la57())
    return EFI_SUCCESS;

  u64 area = 0;
  const efi_status_t status = efi_allocate_pages_below(efi_5level_area_size, &area, efi_5level_area_max);
  if (status != EFI_SUCCESS)
    return status;

  u8 *code = static_cast<u8 *>(efi_pointer(area));
  paging_trampoline_install(code, area, efi_5level_code_bytes);
  memset(code + efi_5level_code_bytes, efi_5level_code_fill, EFI_PAGE_SIZE - efi_5level_code_bytes);

  // A page the firmware keeps non-executable would fault after boot services
  // are gone, with nothing left to report it: then no switch is made.
  if (efi_protect_range_rx(area, EFI_PAGE_SIZE) != EFI_SUCCESS) {
    efi_free_pages(efi_5level_area_size, area);
    return EFI_SUCCESS;
  }
  efi_5level_trampoline = area;
  return EFI_SUCCESS;
}

void efi_switch_paging_depth() {
  const u64 cr4 = read_cr4();
  const bool five_in_force = (cr4 & x86_cr4_la57) != 0;
  const bool five_wanted = !efi_opt_no5lvl;
  if (five_in_force == five_wanted || efi_5level_trampoline == 0)
    return;

  const u64 cr3 = read_cr3();
  u64 top = efi_5level_trampoline + EFI_PAGE_SIZE;
  if (five_wanted) {
    paging_build_l5_top_table(table_at(top), cr3 & cr3_table_mask);
  } else {
    const u64 l4 = paging_l4_table_of(table_at(cr3 & cr3_table_mask), physical_mask_initial);
    if (l4 > efi_5level_area_max)
      memcpy(table_at(top), table_at(l4), EFI_PAGE_SIZE);
    else
      top = l4;
  }

  // Paging goes off inside the trampoline: no interrupt may arrive there.
  disable_interrupts();
  clear_direction();
  const desc_ptr gdt = {efi_5level_gdt_limit, reinterpret_cast<u64>(efi_5level_gdt)};
  load_gdt(&gdt);
  efi_stub_call_trampoline(efi_5level_trampoline, top);
}

}  // namespace orvex
