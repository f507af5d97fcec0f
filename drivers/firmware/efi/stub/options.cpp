/*
 * Picks the options that the stub itself obeys out of the kernel command line and keeps them in
 * globals. A bounded copy of the line is walked, parse_param receives the parameters, and the
 * values of "efi=" and "video=efifb:" go on to parsers of their own. Unknown parameters are
 * ignored.
 */
#include "drivers/firmware/efi/stub/options.h"

#include "boot/common/cmdline_walk.h"
#include "boot/lib/args.h"
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/video_options.h"

namespace orvex {

u8 efi_opt_nokaslr;
u8 efi_opt_noinitrd;
u8 efi_opt_no5lvl;
s32 efi_opt_mem_encrypt;
u8 efi_opt_nochunk;
u8 efi_opt_nosoftreserve;
u8 efi_opt_disable_pci_dma;

// efi_log_level is not among the values restored here.
void efi_stub_options_reset() {
  efi_opt_nokaslr = 0;
  efi_opt_noinitrd = 0;
  efi_opt_no5lvl = 0;
  efi_opt_mem_encrypt = 0;
  efi_opt_nochunk = 0;
  efi_opt_nosoftreserve = 0;
  efi_opt_disable_pci_dma = 0;
  efi_video_options = {};
}

namespace {

constexpr char video_efifb[] = "efifb:";

void parse_efi_list(const char *list) {
  // These two are assigned outright, so a later "efi=" without the word clears them again. The DMA
  // flag changes only when one of its words is present, and the "no_" form, tested second, wins if
  // both are.
  efi_opt_nochunk = parse_option_str(list, "nochunk");
  efi_opt_nosoftreserve = parse_option_str(list, "nosoftreserve");
  if (parse_option_str(list, "disable_early_pci_dma"))
    efi_opt_disable_pci_dma = 1;
  if (parse_option_str(list, "no_disable_early_pci_dma"))
    efi_opt_disable_pci_dma = 0;
  if (parse_option_str(list, "debug"))
    efi_log_level = efi_log_level_debug;
}

void parse_param(const char *param, const char *val) {
  if (strcmp(param, "nokaslr") == 0) {
    efi_opt_nokaslr = 1;
  } else if (strcmp(param, "quiet") == 0) {
    efi_log_level = efi_log_level_quiet;
  } else if (strcmp(param, "noinitrd") == 0) {
    efi_opt_noinitrd = 1;
  } else if (strcmp(param, "no5lvl") == 0) {
    efi_opt_no5lvl = 1;
  } else if (strcmp(param, "mem_encrypt") == 0 && val != nullptr) {
    // Any other value leaves the earlier setting in force.
    if (parse_option_str(val, "on"))
      efi_opt_mem_encrypt = efi_mem_encrypt_on;
    else if (parse_option_str(val, "off"))
      efi_opt_mem_encrypt = efi_mem_encrypt_off;
  } else if (strcmp(param, "efi") == 0 && val != nullptr) {
    parse_efi_list(val);
  } else if (strcmp(param, "video") == 0 && val != nullptr && efi_string_starts_with(val, video_efifb)) {
    // sizeof counts the NUL, so 7 - 1 = 6 characters are skipped and the parser starts right after
    // the colon.
    efi_parse_video_options(val + sizeof video_efifb - 1);
  }
}

}  // namespace

efi_status_t efi_parse_stub_options(const char *cmdline) {
  if (cmdline == nullptr)
    return EFI_SUCCESS;

  // The scan stops at 2047 bytes even without a NUL; a parameter that crosses this limit is seen
  // cut short.
  const size_t length = strnlen(cmdline, efi_cmdline_max);
  void *buffer = nullptr;
  const efi_status_t status = efi_bs_call(allocate_pool, EfiLoaderData, length + 1, &buffer);
  if (status != EFI_SUCCESS)
    return status;
  char *copy = static_cast<char *>(buffer);
  memcpy(copy, cmdline, length);
  copy[length] = '\0';

  cmdline_walk(copy, parse_param);

  // The copy ends here, so nothing may keep a pointer into it after the walk.
  efi_bs_call(free_pool, buffer);
  return EFI_SUCCESS;
}

bool efi_soft_reserve_allowed() {
  return efi_opt_nosoftreserve == 0;
}

}  // namespace orvex
