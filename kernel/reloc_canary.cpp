/*
 * Checks at run time that relocation reached each kind of field, by comparing sample fields with
 * addresses or results that need no relocation. The samples are the globals below;
 * check_reloc_canaries runs four independent checks over them and returns the results in the order
 * of the struct's fields. GS must already point at the per-processor area, since two of the checks
 * read through it.
 */
#include "kernel/reloc_canary.h"

#include "kernel/arch.h"

using namespace orvex;

namespace {

constexpr u64 canary_value = 0xC0FF'EE00'1234'5678;
constexpr u64 percpu_canary_value = 0x7065'7263'7075'0001;
constexpr u32 table_entries = 3;

}  // namespace

// External linkage and no const, so that the compiler reads each field at
// run time rather than folding its link-time value.
extern "C" {
u64 reloc_canary_target = canary_value;
const void *reloc_canary_64 = &reloc_canary_target;
__attribute__((section(".percpu"))) u64 percpu_canary = percpu_canary_value;
__attribute__((section(".percpu"))) const void *percpu_image_pointer = &reloc_canary_target;

u32 reloc_table_entry0(u32 x) { return x + 1; }
u32 reloc_table_entry1(u32 x) { return x * 3; }
u32 reloc_table_entry2(u32 x) { return x ^ 0x5a5a; }
u32 (*reloc_call_table[table_entries])(u32) = {reloc_table_entry0, reloc_table_entry1, reloc_table_entry2};
}

namespace orvex::kernel {
namespace {

// The reference address: code and target move together, so the distance between them stays as
// linked.
u64 canary_target_rip() {
  u64 address;
  asm("leaq reloc_canary_target(%%rip), %0" : "=r"(address));
  return address;
}

template <typename T>
T read_once(const T *p) {
  return *static_cast<const volatile T *>(p);
}

bool check_list64() {
  const void *percpu_pointer;
  asm volatile("movq %%gs:percpu_image_pointer, %0" : "=r"(percpu_pointer));
  return reinterpret_cast<u64>(read_once(&reloc_canary_64)) == canary_target_rip() &&
         reinterpret_cast<u64>(percpu_pointer) == canary_target_rip();
}

bool check_list32() {
  u64 absolute;
  // The immediate is 32 bits, sign-extended, so it can only name an address in the lowest or
  // highest 2 GiB.
  asm volatile("movq $reloc_canary_target, %0" : "=r"(absolute));
  return absolute == canary_target_rip();
}

bool check_inverse() {
  u64 relative, link_offset, through_gs;
  asm volatile("leaq percpu_canary(%%rip), %0" : "=r"(relative));
  asm volatile("movq $percpu_canary, %0" : "=r"(link_offset));
  asm volatile("movq %%gs:percpu_canary, %0" : "=r"(through_gs));
  // The symbol keeps its zero-based value while the code moves, so the displacement must shrink by
  // the distance moved: with code 0x1000000 higher and no correction, relative would be
  // link_offset + 0x1000000.
  return relative == link_offset && through_gs == percpu_canary_value;
}

bool check_table() {
  constexpr u32 argument = 7;
  // For 7 these are 8, 21 and 0x5a5d, all different, so entries in the wrong order fail as well.
  constexpr u32 expected[table_entries] = {argument + 1, argument * 3, argument ^ 0x5a5a};
  for (u32 i = 0; i < table_entries; ++i) {
    if (read_once(&reloc_call_table[i])(argument) != expected[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

reloc_canary_result check_reloc_canaries() {
  return {check_list64(), check_list32(), check_inverse(), check_table()};
}

}  // namespace orvex::kernel
