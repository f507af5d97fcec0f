// The UEFI stub's parsers of outside input, over the stand-in firmware: the
// load options (ending right before an inaccessible page) to the command line,
// and the stub's option parser (with the "video=efifb:" options). The first
// byte chooses which.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/load_options.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/video_options.h"
#include "tests/support/fake_efi.h"
#include "tests/support/fuzz_input.h"

using namespace orvex;
using test::fuzz_check;

namespace {

constexpr size_t max_input = 16 << 10;

void fuzz_load_options(test::fake_efi &fw, const uint8_t *data, size_t size) {
  efi_load_options_reset();
  fw.set_load_options(data, static_cast<u32>(size), true);
  // Starts outside the accepted range, so a conversion that never sets it fails the check below.
  int length = -1;
  char *cmdline = nullptr;
  fw.run([&] { cmdline = efi_load_options_to_cmdline(efi_pointer(fw.loaded_image()), &length); });
  fuzz_check(cmdline != nullptr);
  // The length has room for the terminator: an empty command line needs 1, the longest
  // efi_cmdline_max + 1.
  fuzz_check(length >= 1 && length <= static_cast<int>(efi_cmdline_max) + 1);
  fuzz_check(std::strlen(cmdline) < static_cast<size_t>(length));
  fuzz_check(fw.outstanding_pool_blocks() == 1);
}

void fuzz_options(test::fake_efi &fw, const uint8_t *data, size_t size) {
  static char cmdline[max_input + 1];
  // The caller has taken off the selector byte, so size is at most 16383 and the terminator fits
  // in the 16385-byte buffer.
  std::memcpy(cmdline, data, size);
  cmdline[size] = '\0';
  efi_status_t status = EFI_UNSUPPORTED;
  fw.run([&] { status = efi_parse_stub_options(cmdline); });
  fuzz_check(status == EFI_SUCCESS);
  fuzz_check(efi_log_level == efi_log_level_default || efi_log_level == efi_log_level_quiet ||
        efi_log_level == efi_log_level_debug);
  fuzz_check(efi_opt_mem_encrypt >= -1 && efi_opt_mem_encrypt <= 1);
  fuzz_check(efi_video_options.option <= efi_video_list);
  // The pixel format is checked only when a resolution was chosen.
  fuzz_check(efi_video_options.option != efi_video_resolution ||
             (efi_video_options.res.format >= efi_video_format_any &&
              efi_video_options.res.format <= efi_video_format_bgr));
  fuzz_check(fw.outstanding_pool_blocks() == 0);
  // The parsed settings are globals that outlive fw; they are reset after the checks have read
  // them, so that no input affects the next.
  efi_printk_reset();
  efi_stub_options_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > max_input)
    return 0;
  // New for each input, so the pool counts checked above start afresh.
  test::fake_efi fw(test::fake_efi_config{.low_size = 1 << 20, .high_size = 0});
  // An odd first byte picks the option parser, an even one the load options; a one-byte input
  // gives either an empty text.
  if (data[0] & 1)
    fuzz_options(fw, data + 1, size - 1);
  else
    fuzz_load_options(fw, data + 1, size - 1);
  return 0;
}
