/*
 * Both TDCALL entry points funnel into serve, which logs the call and answers it from the one
 * static fake_tdx_state. Tests script that state first and read calls and accepted afterwards.
 */
#include "tests/support/fake_tdx_module.h"

#include <cstring>

#include "orvex/tdx_guest.h"

namespace orvex::test {

fake_tdx_state &fake_tdx() {
  static fake_tdx_state state;
  return state;
}

void fake_tdx_reset() { fake_tdx() = {}; }

cpuid_regs tdx_cpuid_answer(const char (&text)[13]) {
  cpuid_regs r{};
  std::memcpy(&r.ebx, text, 4);
  std::memcpy(&r.edx, text + 4, 4);
  std::memcpy(&r.ecx, text + 8, 4);
  return r;
}

unsigned fake_tdx_state::accept_calls(u64 level) const {
  unsigned n = 0;
  for (const fake_tdx_call &c : calls)
    n += c.leaf == tdx_leaf_mem_page_accept && (c.in.rcx & 7) == level;
  return n;
}

namespace {

u64 serve(u64 leaf, tdx_module_args *args, bool all_regs) {
  fake_tdx_state &s = fake_tdx();
  // Copies the arguments before a handler can change them, so the log shows what the guest passed,
  // even for calls that then fail.
  s.calls.push_back({leaf, all_regs, *args});
  if (s.tdcall_status != 0)
    return s.tdcall_status;
  if (leaf == tdx_leaf_mem_page_accept) {
    const u64 level = args->rcx & 7;
    const u64 address = args->rcx & ~0xfffull;
    const bool ok = s.accept ? s.accept(address, level) : true;
    if (!ok)
      return 1;
    // Each level multiplies the size by 512: level 0 is 4 KiB, level 1 is 2 MiB, level 2 is 1 GiB.
    s.accepted.push_back({address, address + (0x1000ull << (9 * level))});
    return 0;
  }
  // A TDVMCALL made through the plain entry point is refused with status 1.
  if (leaf == tdx_leaf_vp_vmcall && all_regs) {
    args->r10 = 0;
    args->r11 = 0;
    if (s.vmcall)
      s.vmcall(args);
    return 0;
  }
  return 1;
}

}  // namespace

}  // namespace orvex::test

extern "C" orvex::u64 tdx_module_call(orvex::u64 leaf, orvex::tdx_module_args *args) {
  return orvex::test::serve(leaf, args, false);
}

extern "C" orvex::u64 tdx_module_call_all_regs(orvex::u64 leaf, orvex::tdx_module_args *args) {
  return orvex::test::serve(leaf, args, true);
}
