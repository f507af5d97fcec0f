/*
 * Maps the table behind the system table's runtime address, with typed pointers for reading and
 * writing firmware variables. A variable is identified by its name together with a vendor GUID, so
 * the same name under another GUID is another variable. The remaining services are bare slots that
 * keep the offsets right.
 */
#pragma once
// The runtime-services table in both widths; only the variable services are
// called by the stub (the test loaders also reset through it).
#include <stddef.h>

#include "orvex/efi/system_table.h"

namespace orvex {

// These bits are combined: a variable that persists and stays visible to the running system needs
// all three, 0x7, as runtime access also requires boot-service access.
inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// reset_system's kinds of reset.
enum efi_reset_type : u32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
};

struct efi_runtime_services_64_t {
  efi_table_hdr_t hdr;
  u64 get_time;
  u64 set_time;
  u64 get_wakeup_time;
  u64 set_wakeup_time;
  u64 set_virtual_address_map;
  u64 convert_pointer;
  // data_size holds the buffer's size on entry and the variable's size on return; when the buffer
  // is too small the status is EFI_BUFFER_TOO_SMALL and data_size tells what to allocate.
  efi_status_t(EFIAPI *get_variable)(const efi_char16_t *name, const efi_guid_t *vendor,
                                     u32 *attributes, efi_uintn_t *data_size, void *data);
  u64 get_next_variable_name;
  // A data_size of 0 deletes the variable in an ordinary, non-append write.
  efi_status_t(EFIAPI *set_variable)(const efi_char16_t *name, const efi_guid_t *vendor,
                                     u32 attributes, efi_uintn_t data_size, const void *data);
  u64 get_next_high_mono_count;
  u64 reset_system;
  u64 update_capsule;
  u64 query_capsule_caps;
  u64 query_variable_info;
};

struct efi_runtime_services_32_t {
  efi_table_hdr_t hdr;
  u32 get_time;
  u32 set_time;
  u32 get_wakeup_time;
  u32 set_wakeup_time;
  u32 set_virtual_address_map;
  u32 convert_pointer;
  u32 get_variable;
  u32 get_next_variable_name;
  u32 set_variable;
  u32 get_next_high_mono_count;
  u32 reset_system;
  u32 update_capsule;
  u32 query_capsule_caps;
  u32 query_variable_info;
};

// Six services come before get_variable and eight before set_variable, which gives 72 and 88 here,
// and 48 and 56 in the 32-bit table.
static_assert(offsetof(efi_runtime_services_64_t, get_variable) == 24 + 8 * 6);
static_assert(offsetof(efi_runtime_services_64_t, set_variable) == 24 + 8 * 8);
static_assert(offsetof(efi_runtime_services_32_t, get_variable) == 24 + 4 * 6);
static_assert(offsetof(efi_runtime_services_32_t, set_variable) == 24 + 4 * 8);
static_assert(sizeof(efi_runtime_services_64_t) == 24 + 8 * 14);
static_assert(sizeof(efi_runtime_services_32_t) == 24 + 4 * 14);

}  // namespace orvex
