#pragma once
// Facts of the TDX guest interface: how a guest recognises itself, the TDCALL
// leaves it uses and the register values of the requests it sends.
#include "orvex/types.h"
#include "orvex/x86_cpuid.h"

namespace orvex {

// CPUID leaf cpuid_leaf_tdx_guest, subleaf 0, answers with this text in EBX,
// EDX and ECX.
inline constexpr char tdx_guest_signature[] = "IntelTDX    ";
static_assert(sizeof(tdx_guest_signature) == 13);

// TDCALL leaves, in RAX.
inline constexpr u64 tdx_leaf_vp_vmcall = 0;
inline constexpr u64 tdx_leaf_mem_page_accept = 6;

// TDG.VP.VMCALL: RCX lists the registers the hypervisor sees (RDX, RBX, RSI,
// RDI and R8 to R15); R10 = 0 asks for a standard request, R11 names it.
inline constexpr u64 tdvmcall_exposed_regs = 0xffcc;
inline constexpr u64 tdvmcall_standard = 0;
inline constexpr u64 tdvmcall_io_instruction = 30;
inline constexpr u64 tdvmcall_io_in = 0;
inline constexpr u64 tdvmcall_io_out = 1;

// TDG.MEM.PAGE.ACCEPT: RCX = page address | level.
enum class tdx_page_level : u64 { page_4k = 0, page_2m = 1, page_1g = 2 };

}  // namespace orvex
