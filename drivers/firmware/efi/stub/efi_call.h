#pragma once
// The one way the stub calls firmware. Each service or protocol member is named
// once; the layer finds it in the 64-bit or the 32-bit table layout and calls
// it in the firmware's own width:
//   efi_bs_call(allocate_pages, AllocateMaxAddress, EfiLoaderData, pages, &addr)
//   efi_rt_call(get_variable, name, &guid, &attr, &size, data)
//   efi_call_proto(efi_simple_text_output_protocol, con_out, output_string, text)
//   efi_call_table(efi_dxe_services_table, dxe, get_memory_space_descriptor, base, &desc)
//   efi_table_attr(efi_loaded_image_protocol, image, load_options)
// 64-bit firmware is called directly in the x64 convention; 32-bit firmware
// through efi_call_32bit_firmware with the arguments in u32 slots.
#include "boot/lib/c_name.h"
#include "orvex/efi/arg_slots.h"
#include "orvex/efi/boot_services.h"
#include "orvex/efi/mixed_mode.h"
#include "orvex/efi/runtime_services.h"
#include "orvex/efi/system_table.h"

namespace orvex {

// The firmware's system table in its own layout.
extern u64 efi_system_table;

// Leaves long mode for one call into 32-bit firmware; only the low 32 bits of
// the result are defined.
extern "C" u64 efi_call_32bit_firmware(u32 function, u32 slot1, u32 slot2, u32 slot3, u32 slot4,
                                       u32 slot5, u32 slot6, u32 slot7, u32 slot8)
    BOOT_C_NAME(efi_call_32bit_firmware);

inline bool efi_is_64bit() {
  return efi_firmware_is_64bit != 0;
}

template <typename T>
inline u64 efi_u64_value(T value) {
  if constexpr (efi_is_pointer<T>)
    return reinterpret_cast<uintptr_t>(value);
  else
    return static_cast<u64>(value);
}

template <typename T>
inline const T *efi_at(u64 address) {
  return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

// A field of a firmware record at address, read in the firmware's layout and
// zero-extended.
#define efi_table_attr(type, address, field)                                                \
  (::orvex::efi_is_64bit()                                                                  \
       ? ::orvex::efi_u64_value(                                                            \
             ::orvex::efi_at<::orvex::type##_64_t>(::orvex::efi_u64_value(address))->field) \
       : ::orvex::efi_u64_value(                                                            \
             ::orvex::efi_at<::orvex::type##_32_t>(::orvex::efi_u64_value(address))->field))

template <typename M>
struct efi_member;
template <typename C, typename T>
struct efi_member<T C::*> {
  using record = C;
  using type = T;
};

// Returns what the prototype returns: a status (widened from 32-bit firmware)
// or, for the few services that return one, a pointer.
template <auto member64, auto member32, typename... A>
auto efi_call_member(u64 table, A... args) {
  using fn64 = typename efi_member<decltype(member64)>::type;
  using result = typename efi_prototype<fn64>::result;
  if (efi_is_64bit()) {
    const fn64 fn = efi_at<typename efi_member<decltype(member64)>::record>(table)->*member64;
    return static_cast<result>(fn(args...));
  }
  const u32 fn = efi_at<typename efi_member<decltype(member32)>::record>(table)->*member32;
  const efi_slots_32 s = efi_prototype<fn64>::marshal(args...);
  return efi_result_from_32<result>(efi_call_32bit_firmware(
      fn, s.slot[0], s.slot[1], s.slot[2], s.slot[3], s.slot[4], s.slot[5], s.slot[6], s.slot[7]));
}

inline u64 efi_boot_services_address() {
  return efi_table_attr(efi_system_table, efi_system_table, boottime);
}

inline u64 efi_runtime_services_address() {
  return efi_table_attr(efi_system_table, efi_system_table, runtime);
}

inline void *efi_pointer(u64 address) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// The expansions are parenthesised so that they can stand inside other macros.
#define efi_bs_call(name, ...)                                       \
  (::orvex::efi_call_member<&::orvex::efi_boot_services_64_t::name,  \
                            &::orvex::efi_boot_services_32_t::name>( \
      ::orvex::efi_boot_services_address() __VA_OPT__(, ) __VA_ARGS__))

#define efi_rt_call(name, ...)                                          \
  (::orvex::efi_call_member<&::orvex::efi_runtime_services_64_t::name,  \
                            &::orvex::efi_runtime_services_32_t::name>( \
      ::orvex::efi_runtime_services_address() __VA_OPT__(, ) __VA_ARGS__))

// A member of another firmware table (the DXE services, the device-path
// conversions), which takes no pointer to its table.
#define efi_call_table(type, table, name, ...)                                         \
  (::orvex::efi_call_member<&::orvex::type##_64_t::name, &::orvex::type##_32_t::name>( \
      ::orvex::efi_u64_value(table) __VA_OPT__(, ) __VA_ARGS__))

// A protocol member gets the protocol's own address as its first argument.
#define efi_call_proto(type, protocol, name, ...)                                      \
  (::orvex::efi_call_member<&::orvex::type##_64_t::name, &::orvex::type##_32_t::name>( \
      ::orvex::efi_u64_value(protocol),                                                \
      ::orvex::efi_pointer(::orvex::efi_u64_value(protocol)) __VA_OPT__(, ) __VA_ARGS__))

}  // namespace orvex
