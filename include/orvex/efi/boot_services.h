#pragma once
// The boot-services table: the table header, then one function per service in
// the firmware's order. The 64-bit form holds callable x64 pointers; the 32-bit
// form holds the 32-bit addresses that the call thunk takes. Services the stub
// never calls keep a placeholder of the right width.
#include <stddef.h>

#include "orvex/efi/memory_desc.h"
#include "orvex/efi/system_table.h"

namespace orvex {

enum efi_locate_search_type : u32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum efi_timer_delay : u32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

inline constexpr u32 EFI_EVT_TIMER = 0x8000'0000;
inline constexpr u32 EFI_EVT_NOTIFY_WAIT = 0x100;
inline constexpr u32 EFI_EVT_NOTIFY_SIGNAL = 0x200;
inline constexpr u32 EFI_TPL_APPLICATION = 4;
inline constexpr u32 EFI_TPL_CALLBACK = 8;
inline constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x5652'4553'544f'4f42;  // "BOOTSERV"

struct efi_boot_services_64_t {
  efi_table_hdr_t hdr;
  u64 raise_tpl;
  u64 restore_tpl;
  efi_status_t(EFIAPI *allocate_pages)(efi_allocate_type type, efi_memory_type memory_type,
                                       efi_uintn_t pages, efi_physical_addr_t *memory);
  efi_status_t(EFIAPI *free_pages)(efi_physical_addr_t memory, efi_uintn_t pages);
  efi_status_t(EFIAPI *get_memory_map)(efi_uintn_t *map_size, efi_memory_desc_t *map,
                                       efi_uintn_t *map_key, efi_uintn_t *desc_size, u32 *desc_ver);
  efi_status_t(EFIAPI *allocate_pool)(efi_memory_type pool_type, efi_uintn_t size, void **buffer);
  efi_status_t(EFIAPI *free_pool)(void *buffer);
  efi_status_t(EFIAPI *create_event)(u32 type, efi_uintn_t notify_tpl, void *notify_function,
                                     void *notify_context, efi_event_t *event);
  efi_status_t(EFIAPI *set_timer)(efi_event_t event, efi_timer_delay type, efi_u64_t trigger_time);
  // events: an array of events in the firmware's width.
  efi_status_t(EFIAPI *wait_for_event)(efi_uintn_t number_of_events, void *events,
                                       efi_uintn_t *index);
  u64 signal_event;
  efi_status_t(EFIAPI *close_event)(efi_event_t event);
  u64 check_event;
  u64 install_protocol_interface;
  u64 reinstall_protocol_interface;
  u64 uninstall_protocol_interface;
  efi_status_t(EFIAPI *handle_protocol)(efi_handle_t handle, const efi_guid_t *protocol,
                                        void **interface);
  u64 reserved;
  u64 register_protocol_notify;
  // buffer: receives handles in the firmware's width.
  efi_status_t(EFIAPI *locate_handle)(efi_locate_search_type search_type,
                                      const efi_guid_t *protocol, void *search_key,
                                      efi_uintn_t *buffer_size, void *buffer);
  efi_status_t(EFIAPI *locate_device_path)(const efi_guid_t *protocol, void **device_path,
                                           efi_handle_t *device);
  efi_status_t(EFIAPI *install_configuration_table)(const efi_guid_t *guid, void *table);
  u64 load_image;
  u64 start_image;
  efi_status_t(EFIAPI *exit)(efi_handle_t image_handle, efi_status_t exit_status,
                             efi_uintn_t exit_data_size, efi_char16_t *exit_data);
  u64 unload_image;
  efi_status_t(EFIAPI *exit_boot_services)(efi_handle_t image_handle, efi_uintn_t map_key);
  u64 get_next_monotonic_count;
  efi_status_t(EFIAPI *stall)(efi_uintn_t microseconds);
  u64 set_watchdog_timer;
  u64 connect_controller;
  efi_status_t(EFIAPI *disconnect_controller)(efi_handle_t controller, efi_handle_t driver,
                                              efi_handle_t child);
  u64 open_protocol;
  u64 close_protocol;
  u64 open_protocol_information;
  u64 protocols_per_handle;
  u64 locate_handle_buffer;
  efi_status_t(EFIAPI *locate_protocol)(const efi_guid_t *protocol, void *registration,
                                        void **interface);
  u64 install_multiple_protocol_interfaces;
  u64 uninstall_multiple_protocol_interfaces;
  u64 calculate_crc32;
  u64 copy_mem;
  u64 set_mem;
  u64 create_event_ex;
};

struct efi_boot_services_32_t {
  efi_table_hdr_t hdr;
  u32 raise_tpl;
  u32 restore_tpl;
  u32 allocate_pages;
  u32 free_pages;
  u32 get_memory_map;
  u32 allocate_pool;
  u32 free_pool;
  u32 create_event;
  u32 set_timer;
  u32 wait_for_event;
  u32 signal_event;
  u32 close_event;
  u32 check_event;
  u32 install_protocol_interface;
  u32 reinstall_protocol_interface;
  u32 uninstall_protocol_interface;
  u32 handle_protocol;
  u32 reserved;
  u32 register_protocol_notify;
  u32 locate_handle;
  u32 locate_device_path;
  u32 install_configuration_table;
  u32 load_image;
  u32 start_image;
  u32 exit;
  u32 unload_image;
  u32 exit_boot_services;
  u32 get_next_monotonic_count;
  u32 stall;
  u32 set_watchdog_timer;
  u32 connect_controller;
  u32 disconnect_controller;
  u32 open_protocol;
  u32 close_protocol;
  u32 open_protocol_information;
  u32 protocols_per_handle;
  u32 locate_handle_buffer;
  u32 locate_protocol;
  u32 install_multiple_protocol_interfaces;
  u32 uninstall_multiple_protocol_interfaces;
  u32 calculate_crc32;
  u32 copy_mem;
  u32 set_mem;
  u32 create_event_ex;
};

// Every slot is one pointer wide, so each service sits at the same index in
// both forms; the asserts pin the indices the stub calls.
// The 64-bit form holds x64 function pointers: it is laid out as the firmware's
// only in 64-bit code; 32-bit code (a boot test's 32-bit boot manager) reads
// the 32-bit form alone.
#if defined(__x86_64__)
#define ORVEX_EFI_BS_SLOT_64(member, index) \
  static_assert(offsetof(efi_boot_services_64_t, member) == 24 + 8 * (index))
#else
#define ORVEX_EFI_BS_SLOT_64(member, index) static_assert(true)
#endif
#define ORVEX_EFI_BS_SLOT(member, index)   \
  ORVEX_EFI_BS_SLOT_64(member, index);     \
  static_assert(offsetof(efi_boot_services_32_t, member) == 24 + 4 * (index))
ORVEX_EFI_BS_SLOT(allocate_pages, 2);
ORVEX_EFI_BS_SLOT(free_pages, 3);
ORVEX_EFI_BS_SLOT(get_memory_map, 4);
ORVEX_EFI_BS_SLOT(allocate_pool, 5);
ORVEX_EFI_BS_SLOT(free_pool, 6);
ORVEX_EFI_BS_SLOT(create_event, 7);
ORVEX_EFI_BS_SLOT(set_timer, 8);
ORVEX_EFI_BS_SLOT(wait_for_event, 9);
ORVEX_EFI_BS_SLOT(close_event, 11);
ORVEX_EFI_BS_SLOT(handle_protocol, 16);
ORVEX_EFI_BS_SLOT(locate_handle, 19);
ORVEX_EFI_BS_SLOT(locate_device_path, 20);
ORVEX_EFI_BS_SLOT(install_configuration_table, 21);
ORVEX_EFI_BS_SLOT(exit, 24);
ORVEX_EFI_BS_SLOT(exit_boot_services, 26);
ORVEX_EFI_BS_SLOT(stall, 28);
ORVEX_EFI_BS_SLOT(disconnect_controller, 31);
ORVEX_EFI_BS_SLOT(locate_protocol, 37);
ORVEX_EFI_BS_SLOT(create_event_ex, 43);
#undef ORVEX_EFI_BS_SLOT
#undef ORVEX_EFI_BS_SLOT_64
#if defined(__x86_64__)
static_assert(sizeof(efi_boot_services_64_t) == 24 + 8 * 44);
#endif
static_assert(sizeof(efi_boot_services_32_t) == 24 + 4 * 44);

}  // namespace orvex
