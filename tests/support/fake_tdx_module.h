#pragma once
// A simulated TDX module and hypervisor behind the TDCALL seam (tdx.h) for
// host tests: every call is logged with its leaf and register image, page
// acceptance is answered by a scriptable policy, and TDVMCALL port requests
// reach a scriptable port handler. fake_tdx_reset() clears it all.
#include <functional>
#include <vector>

#include "boot/coco/tdx.h"
#include "orvex/x86_insn.h"

namespace orvex::test {

struct fake_tdx_call {
  u64 leaf;
  bool all_regs;
  tdx_module_args in;
};

struct fake_tdx_state {
  std::vector<fake_tdx_call> calls;
  // Page accept: the page's address and level (0, 1, 2); true accepts.
  // Unset: every page is accepted.
  std::function<bool(u64 address, u64 level)> accept;
  // TDVMCALL: sets the hypervisor's outputs in args (r10 status, r11 value).
  // Unset: every request succeeds and an input reads 0.
  std::function<void(tdx_module_args *args)> vmcall;
  // Non-zero: the TDCALL itself fails with this status (for every leaf).
  u64 tdcall_status = 0;

  // Accepted pages as [address, address + size), in call order.
  struct range {
    u64 start;
    u64 end;
  };
  std::vector<range> accepted;
  unsigned accept_calls(u64 level) const;
};

fake_tdx_state &fake_tdx();
// CPUID leaf 0x21's answer carrying text in EBX, EDX and ECX (the guest
// signature unless another text is given).
cpuid_regs tdx_cpuid_answer(const char (&text)[13] = "IntelTDX    ");
void fake_tdx_reset();

}  // namespace orvex::test
