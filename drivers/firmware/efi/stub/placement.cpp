/*
 * Answers three separate questions about kernel placement: whether the command line rules out
 * randomisation, which virtual offset a seed selects, and whether the firmware is an old AMI one.
 * The functions share no state and write none, so a caller that wants the blocking option
 * remembered stores the result itself.
 */
#include "drivers/firmware/efi/stub/placement.h"

#include "boot/lib/ctype.h"
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/firmware_vendor.h"
#include "drivers/firmware/efi/stub/utf16_text.h"
#include "orvex/round.h"

namespace orvex {

const char efi_kaslr_blocking_options[efi_kaslr_blocking_option_count]
                                     [efi_kaslr_blocking_option_slot] = {"mem=", "memmap=",
                                                                         "hugepages="};
const char *efi_kaslr_blocking_option;

void efi_placement_reset() { efi_kaslr_blocking_option = nullptr; }

namespace {

constexpr auto ami_vendor = efi_utf16("American Megatrends");
// 19 characters and the NUL make 20 units of two bytes.
static_assert(sizeof(ami_vendor.units) == 40);

}  // namespace

const char *efi_find_kaslr_blocking_option(const char *cmdline) {
  if (cmdline == nullptr)
    return nullptr;
  // Table order decides, not command line order: "hugepages=4 mem=2G" gives "mem=".
  for (const auto &option : efi_kaslr_blocking_options) {
    // Only the first occurrence counts, even when it is the tail of a
    // longer word and a proper one follows.
    const char *found = strstr(cmdline, option);
    // The start test comes first so that found[-1] is not read before the string.
    if (found != nullptr && (found == cmdline || is_space(found[-1])))
      return option;
  }
  return nullptr;
}

u64 efi_virtual_offset(u64 seed, u64 extent) {
  const u64 span = extent < efi_virtual_window ? efi_virtual_window - extent : 0;
  const u64 offset = efi_kernel_min_addr + ((span * (seed >> 32)) >> 32);
  return round_down(offset, efi_kernel_alignment);
}

bool efi_is_old_ami_firmware() {
  if (efi_table_attr(efi_system_table, efi_system_table, hdr.revision) > efi_ami_max_revision)
    return false;
  return efi_firmware_vendor_is(ami_vendor);
}

}  // namespace orvex
