#pragma once
// How a firmware call's arguments travel to 32-bit firmware: each argument of
// the x64 prototype becomes one or two u32 stack slots, and outputs that 32-bit
// firmware writes only half of are cleared first. The kind of each argument is
// read from its prototype type alone, so callers never name it.
#include "orvex/efi/efi_types.h"

namespace orvex {

inline constexpr int efi_max_slots_32 = 8;

template <typename A, typename B>
inline constexpr bool efi_same_type = false;
template <typename A>
inline constexpr bool efi_same_type<A, A> = true;

template <typename T>
inline constexpr bool efi_is_pointer = false;
template <typename T>
inline constexpr bool efi_is_pointer<T *> = true;
template <typename T>
inline constexpr bool efi_is_pointer<T *const> = true;

template <typename T>
struct efi_pointee {
  using type = void;
};
template <typename T>
struct efi_pointee<T *> {
  using type = T;
};

// A 64-bit value passed by value takes two slots, low half first.
template <typename P>
inline constexpr int efi_arg_slots = efi_same_type<P, efi_u64_t> ? 2 : 1;

// Outputs written as a UINTN or a pointer: 32-bit firmware writes their low
// half only.
template <typename P>
inline constexpr bool efi_arg_is_half_output =
    efi_same_type<P, efi_uintn_t *> || efi_is_pointer<typename efi_pointee<P>::type>;

struct efi_slots_32 {
  u32 slot[efi_max_slots_32];
  int count;
};

template <typename P>
void efi_put_arg_32(efi_slots_32 &slots, P value) {
  if constexpr (efi_same_type<P, efi_u64_t>) {
    slots.slot[slots.count++] = static_cast<u32>(value);
    slots.slot[slots.count++] = static_cast<u32>(value >> 32);
  } else if constexpr (efi_is_pointer<P>) {
    if constexpr (efi_arg_is_half_output<P>) {
      if (value != nullptr) {
        if constexpr (efi_same_type<P, efi_uintn_t *>)
          *value &= 0xffff'ffff;
        else
          *value = reinterpret_cast<typename efi_pointee<P>::type>(
              static_cast<uintptr_t>(static_cast<u32>(reinterpret_cast<uintptr_t>(*value))));
      }
    }
#if defined(ORVEX_HOST)
    // What 32-bit firmware is given must lie below 4 GiB; on the host a test
    // that breaks this stops here instead of at a truncated address.
    if (reinterpret_cast<uintptr_t>(value) >> 32)
      __builtin_trap();
#endif
    slots.slot[slots.count++] = static_cast<u32>(reinterpret_cast<uintptr_t>(value));
  } else {
    slots.slot[slots.count++] = static_cast<u32>(value);
  }
}

// A 32-bit status moves its error bit from 31 to 63.
inline constexpr efi_status_t efi_widen_status_32(u64 result) {
  const u32 status = static_cast<u32>(result);
  return (status & 0x7fff'ffff) | (static_cast<u64>(status >> 31) << 63);
}

// A 32-bit function's result as the x64 prototype's type: statuses widened,
// pointers zero-extended.
template <typename R>
inline R efi_result_from_32(u64 raw) {
  if constexpr (efi_same_type<R, efi_status_t>)
    return efi_widen_status_32(raw);
  else if constexpr (efi_is_pointer<R>)
    return reinterpret_cast<R>(static_cast<uintptr_t>(static_cast<u32>(raw)));
  else
    return static_cast<R>(static_cast<u32>(raw));
}

// The way back, for a status handed to 32-bit firmware.
inline constexpr u32 efi_fold_status_32(efi_status_t status) {
  return static_cast<u32>(status) | static_cast<u32>(status >> 32);
}

// The prototype of an x64 service pointer, as a list of parameter types.
template <typename Fn>
struct efi_prototype;
template <typename R, typename... P>
struct efi_prototype<R(EFIAPI *)(P...)> {
  using result = R;

  static constexpr int slots = (0 + ... + efi_arg_slots<P>);
  static_assert(slots <= efi_max_slots_32, "32-bit firmware calls take at most 8 slots");

  template <typename... A>
  static efi_slots_32 marshal(A... args) {
    static_assert(sizeof...(A) == sizeof...(P), "argument count differs from the prototype");
    efi_slots_32 slots{};
    (efi_put_arg_32<P>(slots, args), ...);
    return slots;
  }
};

}  // namespace orvex
