/*
 * Supplies test versions of the functions through which the stub unpacks the kernel, switches
 * paging depth, enters the kernel or halts. They record what they were given in the one
 * road_machine() state, and entering or halting also leaves the running fake firmware. Tests set
 * the knobs in that state before a run and read its records afterwards. RoadTest resets the state,
 * the stub's globals and the other fakes before its firmware is built, and again when the test
 * ends.
 */
#include "tests/unit/efi_road/road_fixture.h"

#include <cstring>

#include "boot/coco/sev_entry_hooks.h"
#include "boot/coco/tdx.h"
#include "boot/coco/unaccepted_memory.h"
#include "boot/common/paging_trampoline.h"
#include "boot/common/payload_facts.h"
#include "boot/common/unpack.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/initrd.h"
#include "drivers/firmware/efi/stub/load_options.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/paging_depth.h"
#include "drivers/firmware/efi/stub/pe_entry.h"
#include "drivers/firmware/efi/stub/placement.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/protect.h"
#include "drivers/firmware/efi/stub/stub_entry.h"
#include "drivers/firmware/efi/stub/stub_machine.h"
#include "orvex/efi/arg_slots.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/fake_paging_hw.h"
#include "tests/support/fake_snp_accept.h"
#include "tests/support/fake_tdx_module.h"

namespace orvex {

// The carried kernel proper's facts; tests change them through set_payload_facts.
kernel_payload_facts road_payload_facts = {0, 0, payload_output_size, kernel_extent_size, kernel_text_extent};

kernel_payload_facts kernel_payload_facts_get() { return road_payload_facts; }


// The copy flips the depth as the processor would.
extern "C" void efi_stub_call_trampoline(u64 code, u64 top_table) {
  test::road_machine().trampoline_calls.push_back({code, top_table});
  test::fake_cpu().cr3 = top_table;
  test::fake_cpu().cr4 ^= x86_cr4_la57;
}

// The records are taken before leave(), which ends the run with the target as its value. Whether
// boot services had been exited is sampled at this point too, so a test can check that the exit
// came before the jump.
extern "C" void efi_stub_enter_kernel(u64 target, boot_params *bp) {
  auto &m = test::road_machine();
  m.entered = true;
  m.entry_target = target;
  m.entry_rsi = reinterpret_cast<uintptr_t>(bp);
  m.boot_services_left_at_entry = test::fake_efi::current().boot_services_exited();
  test::fake_efi::current().leave(target);
}

extern "C" void boot_halt_forever_cli() {
  test::road_machine().halts++;
  test::fake_efi::current().leave(test::road_halted);
}

void sev_init_guest_state(boot_params *) { test::road_machine().sev_guest_state_calls++; }

// The default path writes six marker bytes without a terminator, so output must point to writable
// memory. With fail_with set nothing is written and unpack_failed is returned. If the fatal
// routine returns, the call carries on as a success.
u64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error, unpack_fatal_fn fatal) {
  auto &m = test::road_machine();
  m.unpacks.push_back({output, virt_addr});
  if (m.fail_with != nullptr) {
    error(m.fail_with);
    return unpack_failed;
  }
  if (m.fatal_with != nullptr)
    fatal(m.fatal_with);
  std::memcpy(reinterpret_cast<void *>(output), "KERNEL", 6);
  return m.entry_offset;
}

}  // namespace orvex

namespace orvex::test {

road_machine_state &road_machine() {
  static road_machine_state state;
  return state;
}

void set_payload_facts(u64 extent, u64 text, u32 output) {
  // The facts structure takes the output size before the two extents, unlike this function's
  // parameters.
  road_payload_facts = {0, 0, output, extent, text};
}

void reset_stub_globals() {
  road_machine() = {};
  boot_params_ptr = nullptr;
  efi_pe_entry_reset();
  efi_protect_reset();
  efi_placement_reset();
  efi_paging_depth_reset();
  efi_file_loading_reset();
  efi_stub_options_reset();
  efi_printk_reset();
  efi_load_options_reset();
  set_payload_facts(kernel_extent_size, kernel_text_extent, payload_output_size);
  fake_cpu_reset();
  fake_paging_hw_reset();
  unaccepted_memory_reset();
  tdx_guest_reset();
  fake_tdx_reset();
  fake_snp_reset();
}

// The lambda runs while fw is being initialised, so the globals are clean before the fake firmware
// exists. The width comes from the test parameter, and low memory is 256 MiB.
RoadTest::RoadTest() : fw([this] {
  reset_stub_globals();
  fake_efi_config c;
  c.width = GetParam();
  c.low_size = 256ull << 20;
  return c;
}()) {}

RoadTest::~RoadTest() { reset_stub_globals(); }

efi_status_t exit_form(bool is64, efi_status_t status) {
  return is64 ? status : efi_fold_status_32(status);
}

}  // namespace orvex::test
