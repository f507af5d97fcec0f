/*
 * Wraps LocateHandle and HandleProtocol so that callers probe for a size, allocate, fill, and then
 * walk the list without knowing the firmware's handle width.
 */
#include "drivers/firmware/efi/stub/handle_list.h"

#include "drivers/firmware/efi/stub/efi_call.h"

namespace orvex {

efi_status_t efi_probe_handles(const efi_guid_t &guid, u64 *size) {
  efi_uintn_t n = 0;
  const efi_status_t status = efi_bs_call(locate_handle, ByProtocol, &guid, nullptr, &n, nullptr);
  *size = n;
  return status;
}

efi_status_t efi_fill_handles(const efi_guid_t &guid, u64 size, void *buffer) {
  efi_uintn_t n = size;
  return efi_bs_call(locate_handle, ByProtocol, &guid, nullptr, &n, buffer);
}

u64 efi_handle_count(u64 size) {
  // A 16-byte list holds two handles from 64-bit firmware and four from 32-bit firmware.
  return size / (efi_is_64bit() ? sizeof(u64) : sizeof(u32));
}

efi_handle_t efi_handle_at(const void *buffer, u64 index) {
  // The element type must agree with the divisor in efi_handle_count; index must be below that
  // count.
  if (efi_is_64bit())
    return efi_pointer(static_cast<const u64 *>(buffer)[index]);
  return efi_pointer(static_cast<const u32 *>(buffer)[index]);
}

void *efi_handle_interface(efi_handle_t handle, const efi_guid_t &guid) {
  void *interface = nullptr;
  if (efi_bs_call(handle_protocol, handle, &guid, &interface) != EFI_SUCCESS)
    return nullptr;
  return interface;
}

}  // namespace orvex
