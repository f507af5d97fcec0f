#pragma once
// The one way into the PC BIOS: a complete register image in, optionally one
// out. In the image bios_trap_call is assembly (bios_trap_call.S); host tests
// link a scripted BIOS in its place.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

// Field names double as the 16- and 8-bit names of the low parts.
struct bios_regs {
  union { u32 edi; u16 di; };
  union { u32 esi; u16 si; };
  union { u32 ebp; u16 bp; };
  u32 esp;  // ignored on input
  union { u32 ebx; u16 bx; struct { u8 bl, bh; }; };
  union { u32 edx; u16 dx; struct { u8 dl, dh; }; };
  union { u32 ecx; u16 cx; struct { u8 cl, ch; }; };
  union { u32 eax; u16 ax; struct { u8 al, ah; }; };
  u16 gs;
  u16 fs;
  u16 es;
  u16 ds;
  u32 eflags;
};
static_assert(sizeof(bios_regs) == 44);
static_assert(offsetof(bios_regs, ebx) == 16);
static_assert(offsetof(bios_regs, eax) == 28);
static_assert(offsetof(bios_regs, gs) == 32);
static_assert(offsetof(bios_regs, ds) == 38);
static_assert(offsetof(bios_regs, eflags) == 40);

inline constexpr u32 bios_flag_carry = 1u << 0;
inline constexpr u32 bios_flag_zero = 1u << 6;

// Vectors of the services the setup calls.
inline constexpr u8 bios_int_video = 0x10;
inline constexpr u8 bios_int_disk = 0x13;
inline constexpr u8 bios_int_system = 0x15;
inline constexpr u8 bios_int_keyboard = 0x16;
inline constexpr u8 bios_int_clock = 0x1A;

// All zero, carry set (a service that touches no flags reads as failed), the
// data segments the setup's own.
void bios_regs_reset(bios_regs *r);

extern "C" void bios_trap_call(u8 vector, const bios_regs *in, bios_regs *out);

inline bool bios_carry(const bios_regs &r) { return (r.eflags & bios_flag_carry) != 0; }

}  // namespace orvex
