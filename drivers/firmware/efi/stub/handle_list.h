#pragma once
// Handle buffers as LocateHandle fills them: 8-byte handles from 64-bit
// firmware, 4-byte ones from 32-bit firmware.
#include "orvex/efi/efi_types.h"

namespace orvex {

// LocateHandle(ByProtocol, guid) with an empty buffer: EFI_BUFFER_TOO_SMALL
// and the size needed when there are handles.
efi_status_t efi_probe_handles(const efi_guid_t &guid, u64 *size);

// LocateHandle(ByProtocol, guid) into buffer, which holds size bytes.
efi_status_t efi_fill_handles(const efi_guid_t &guid, u64 size, void *buffer);

u64 efi_handle_count(u64 size);
efi_handle_t efi_handle_at(const void *buffer, u64 index);

// HandleProtocol; a failure or a NULL interface gives NULL.
void *efi_handle_interface(efi_handle_t handle, const efi_guid_t &guid);

}  // namespace orvex
