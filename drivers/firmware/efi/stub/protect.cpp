/*
 * Makes a range of placed code executable by whichever firmware interface is present.
 * efi_protect_range_rx rounds the range to pages and prefers the memory attribute protocol;
 * without it, the DXE services path walks the memory-space descriptors covering the range and
 * resets the restrictive ones. Both pointers are shared state that has to be filled in before the
 * call, since null means the interface is absent.
 */
#include "drivers/firmware/efi/stub/protect.h"

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "orvex/efi/memory_attribute.h"
#include "orvex/round.h"

namespace orvex {

void *efi_memattr_protocol;
void *efi_dxe_services_table;

void efi_protect_reset() {
  efi_memattr_protocol = nullptr;
  efi_dxe_services_table = nullptr;
}

namespace {

// Sets read-only first and clears no-execute second. If the second call fails, the range stays
// read-only, as nothing is rolled back.
efi_status_t protect_with_attributes(u64 start, u64 end) {
  efi_status_t status = efi_call_proto(efi_memory_attribute_protocol, efi_memattr_protocol,
                                       set_memory_attributes, static_cast<efi_physical_addr_t>(start),
                                       static_cast<efi_u64_t>(end - start), static_cast<efi_u64_t>(EFI_MEMORY_RO));
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
    return status;
  }
  status = efi_call_proto(efi_memory_attribute_protocol, efi_memattr_protocol, clear_memory_attributes,
                          static_cast<efi_physical_addr_t>(start), static_cast<efi_u64_t>(end - start),
                          static_cast<efi_u64_t>(EFI_MEMORY_XP));
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
    return status;
  }
  return EFI_SUCCESS;
}

// Common form of the 32-bit and 64-bit firmware descriptors, so that the walk need not care which
// layout was read.
struct gcd_descriptor {
  u64 base;
  u64 length;
  u64 attributes;
  u32 type;
};

// Fills *out only on success; the caller must not read it after false.
bool get_descriptor(u64 address, gcd_descriptor *out) {
  if (efi_is_64bit()) {
    efi_gcd_memory_space_desc_64_t d{};
    if (efi_call_table(efi_dxe_services_table, efi_dxe_services_table, get_memory_space_descriptor,
                       static_cast<efi_physical_addr_t>(address), &d) != EFI_SUCCESS)
      return false;
    *out = {d.base_address, d.length, d.attributes, d.gcd_memory_type};
  } else {
    efi_gcd_memory_space_desc_32_t d{};
    if (efi_call_table(efi_dxe_services_table, efi_dxe_services_table, get_memory_space_descriptor,
                       static_cast<efi_physical_addr_t>(address), &d) != EFI_SUCCESS)
      return false;
    *out = {d.base_address, d.length, d.attributes, d.gcd_memory_type};
  }
  return true;
}

// Steps from descriptor to descriptor over the exact range, while changes are clipped to the
// rounded one. It gives up at the first failure, leaving earlier changes in place.
void unprotect_with_gcd(u64 start, u64 end, u64 rounded_start, u64 rounded_end) {
  for (u64 cursor = start; cursor < end;) {
    gcd_descriptor d;
    if (!get_descriptor(cursor, &d))
      return;
    // A descriptor that does not move the cursor forward would be met again
    // and again.
    const u64 next = d.base + d.length;
    if (d.length == 0 || next <= cursor || next < d.base)
      return;
    // Other memory types, and system memory with neither restriction, are left as they are.
    if (d.type == EfiGcdMemoryTypeSystemMemory && (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
      // A descriptor may reach beyond the range, and its other pages must keep their attributes.
      // For code at [0x1800, 0x3800) the rounded range is [0x1000, 0x4000), so a descriptor [0,
      // 0x2000) is changed only in [0x1000, 0x2000).
      const u64 clip_start = d.base > rounded_start ? d.base : rounded_start;
      const u64 clip_end = next < rounded_end ? next : rounded_end;
      // The new set names write-back alone, so neither RO nor XP is carried over.
      const efi_status_t status =
          efi_call_table(efi_dxe_services_table, efi_dxe_services_table, set_memory_space_attributes,
                         static_cast<efi_physical_addr_t>(clip_start), static_cast<efi_u64_t>(clip_end - clip_start),
                         static_cast<efi_u64_t>(EFI_MEMORY_WB));
      if (status != EFI_SUCCESS) {
        efi_printk(EFI_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", clip_start,
                   clip_end, status);
        return;
      }
    }
    cursor = next;
  }
}

}  // namespace

efi_status_t efi_protect_range_rx(u64 start, u64 size) {
  const u64 end = start + size;
  const u64 rounded_start = round_down(start, EFI_PAGE_SIZE);
  const u64 rounded_end = round_up(end, EFI_PAGE_SIZE);
  // A failure here is final: the DXE services are not tried after it.
  if (efi_memattr_protocol != nullptr)
    return protect_with_attributes(rounded_start, rounded_end);
  if (efi_dxe_services_table != nullptr)
    unprotect_with_gcd(start, end, rounded_start, rounded_end);
  // Also reached when no interface exists or the walk gave up, so success does not prove that
  // attributes changed.
  return EFI_SUCCESS;
}

}  // namespace orvex
