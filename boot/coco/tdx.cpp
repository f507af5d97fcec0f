// TDX guest calls: hypervisor requests, port I/O and page acceptance.
#include "boot/coco/tdx.h"

#include "boot/common/cpu_features.h"
#include "boot/common/port_io.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/lib/string.h"
#include "orvex/tdx_guest.h"
#include "orvex/x86_cpuid.h"
#include "orvex/x86_insn.h"
#include "orvex/x86_paging.h"

namespace orvex {

namespace {

// Set while the first failed TDVMCALL is being reported (zeroed data).
bool tdx_hypercall_failing;

constexpr u8 port_read_refused = 0xff;

u64 tdx_port_request(u64 direction, u64 size, u16 port, u64 value, tdx_module_args *args) {
  *args = {};
  args->r11 = tdvmcall_io_instruction;
  args->r12 = size;
  args->r13 = direction;
  args->r14 = port;
  args->r15 = value;
  return __tdx_hypercall(args);
}

// One TDG.MEM.PAGE.ACCEPT of the page at start with the given level.
bool tdx_accept_page(u64 start, tdx_page_level level) {
  tdx_module_args args{};
  args.rcx = start | static_cast<u64>(level);
  return tdx_module_call(tdx_leaf_mem_page_accept, &args) == 0;
}

}  // namespace

void tdx_guest_reset() { tdx_hypercall_failing = false; }

u64 __tdx_hypercall(tdx_module_args *args) {
  args->rcx = tdvmcall_exposed_regs;
  if (tdx_module_call_all_regs(tdx_leaf_vp_vmcall, args) != 0)
    __tdx_hypercall_failed();
  return args->r10;
}

void __tdx_hypercall_failed() {
  // The console's ports may be the TDX ones that just failed: a failure while
  // the first one is reported stops at once instead of recursing.
  if (tdx_hypercall_failing)
    boot_halt_forever();
  tdx_hypercall_failing = true;
  boot_fatal("TDVMCALL failed. TDX module bug?");
}

void tdx_port_out8(u8 value, u16 port) {
  tdx_module_args args;
  tdx_port_request(tdvmcall_io_out, 1, port, value, &args);
}

void tdx_port_out16(u16 value, u16 port) {
  tdx_module_args args;
  tdx_port_request(tdvmcall_io_out, 2, port, value, &args);
}

u8 tdx_port_in8(u16 port) {
  tdx_module_args args;
  if (tdx_port_request(tdvmcall_io_in, 1, port, 0, &args) != 0)
    return port_read_refused;
  return static_cast<u8>(args.r11);
}

bool tdx_cpuid_says_guest() {
  u32 eax, ebx, ecx, edx;
  cpuid_query(cpuid_leaf_tdx_guest, 0, &eax, &ebx, &ecx, &edx);
  const u32 text[3] = {ebx, edx, ecx};
  return bcmp(text, tdx_guest_signature, sizeof text) == 0;
}

void tdx_detect_and_hook_port_io() {
  if (!tdx_cpuid_says_guest())
    return;
  port_io_ops.read_u8 = tdx_port_in8;
  port_io_ops.write_u8 = tdx_port_out8;
  port_io_ops.write_u16 = tdx_port_out16;
}

bool tdx_accept_memory(u64 start, u64 end) {
  struct try_size {
    u64 size;
    tdx_page_level level;
  };
  static constexpr try_size sizes[] = {
      {pud_size, tdx_page_level::page_1g},
      {pmd_size, tdx_page_level::page_2m},
      {page_size_4k, tdx_page_level::page_4k},
  };
  while (start < end) {
    const u64 len = end - start;
    bool accepted = false;
    // Largest page first; a refusal falls back to the next smaller size.
    for (const try_size &t : sizes) {
      if ((start & (t.size - 1)) != 0 || len < t.size)
        continue;
      if (tdx_accept_page(start, t.level)) {
        start += t.size;
        accepted = true;
        break;
      }
    }
    if (!accepted)
      return false;
  }
  return true;
}

}  // namespace orvex
