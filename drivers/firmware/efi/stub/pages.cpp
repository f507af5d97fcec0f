#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "orvex/round.h"

namespace orvex {
namespace {

constexpr u64 limit_64 = 0xffff'ffff'ffff'ffff;
constexpr u64 limit_32 = 0xffff'ffff;
constexpr u64 page_offset_mask = EFI_PAGE_SIZE - 1;

}  // namespace

efi_status_t efi_allocate_pages_below(u64 size, u64 *addr, u64 max) {
  const u64 limit = efi_is_64bit() ? limit_64 : limit_32;
  u64 ceiling = max < limit ? max : limit;
  // Below the end of the first page no whole page fits, and the rounding below
  // would wrap to "no limit".
  if (ceiling < page_offset_mask)
    return EFI_OUT_OF_RESOURCES;
  ceiling = round_down(ceiling + 1, EFI_PAGE_SIZE) - 1;

  efi_physical_addr_t address = ceiling;
  const efi_status_t status = efi_bs_call(allocate_pages, AllocateMaxAddress, EfiLoaderData,
                                          efi_size_to_pages(size), &address);
  if (status == EFI_SUCCESS)
    *addr = address;
  return status;
}

void efi_free_pages(u64 size, u64 addr) {
  if (size == 0)
    return;
  efi_bs_call(free_pages, addr, efi_size_to_pages(size));
}

}  // namespace orvex
