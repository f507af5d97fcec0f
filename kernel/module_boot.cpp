/*
 * Sets up module loading at boot, then loads and unloads the modules that a list in the RAM disk
 * names. module_boot_run needs the module area ready and the trusted key parsed before it
 * configures the loader; run_list then cuts the list into lines, and load_one handles one line
 * from archive lookup to report. boot_modules holds the loader, the key and the recorded modules
 * between these steps. A module that fails to load is reported and does not stop the run or change
 * its result.
 */
#include "kernel/module_boot.h"

#include "boot/lib/cmdline.h"
#include "boot/lib/string.h"
#include "kernel/early_setup.h"
#include "kernel/initrd_cpio.h"
#include "kernel/module/module_loader.h"
#include "kernel/module_area.h"
#include "kernel/release.h"
#include "kernel/report.h"
#include "orvex/errno.h"

// The start and stop symbols bound an array laid out by the linker; just their addresses matter,
// and their difference counts entries, not bytes.
extern "C" const orvex::kernel_symbol __start___ksymtab[];
extern "C" const orvex::kernel_symbol __stop___ksymtab[];
extern "C" const orvex::s32 __start___kcrctab[];
extern "C" const orvex::u8 module_trusted_cert[];
extern "C" const orvex::u8 module_trusted_cert_end[];

namespace orvex::kernel {
namespace {

constexpr u32 max_loaded = 8;
constexpr u32 max_line = 256;
constexpr u32 option_buffer = 8;

struct module_boot_state {
  module_loader loader;
  module_key trusted_key;
  struct module *loaded[max_loaded];
  u32 loaded_count;
};

__attribute__((section(".zerodata"))) module_boot_state boot_modules;

// The first character decides: "1", "y" and "yes" enforce, while "0", "on" or an absent option do
// not. An unmapped command line is not read and counts as not asked.
bool enforcement_asked(const boot_params *bp) {
  if (!kernel_early.cmdline_mapped)
    return false;
  char value[option_buffer];
  int n = cmdline_find_value_at(boot_params_cmd_line_ptr(bp), module_sig_enforce_option, value,
                                sizeof(value));
  return n > 0 && (value[0] == '1' || value[0] == 'y' || value[0] == 'Y');
}

const char *mode_text(const module_page_state &s) {
  if (!s.present)
    return "---";
  if (s.writable)
    return s.executable ? "rwx" : "rw-";
  return s.executable ? "r-x" : "r--";
}

void report_memory(const struct module *mod) {
  report_line line;
  report_begin(&line, "module_memory");
  report_text(&line, "name", mod->name);
  // The order must match the indexes of mod->mem. The mode shown is that of a region's first page.
  const char *keys[module_mem_kinds] = {"text", "rodata", "data"};
  for (u32 k = 0; k < module_mem_kinds; ++k) {
    if (mod->mem[k].base != nullptr)
      report_text(&line, keys[k], mode_text(module_area_page(mod->mem[k].base)));
  }
  report_emit(&line, report_serial);
}

void report_attempt(const char *name, const module_load_result &r) {
  report_line line;
  report_begin(&line, "module");
  report_text(&line, "name", name);
  report_signed_dec(&line, "status", r.status);
  report_dec(&line, "signed", r.sig_ok ? 1 : 0);
  report_hex(&line, "tainted", r.taints);
  report_emit(&line, report_serial);
}

// One list line: the module's path, then its parameters (written in place).
void load_one(const u8 *archive, u64 size, char *line) {
  const module_env_ops *env = module_area_env();
  char *args = line;
  // Splits the line at its first blank: "a.ko x=1" becomes path "a.ko" and args "x=1". Without a
  // blank, args points at the final NUL, an empty string.
  while (*args != 0 && *args != ' ')
    ++args;
  if (*args == ' ')
    *args++ = 0;
  module_load_result result{};
  cpio_file file;
  if (!cpio_find(archive, size, line, &file)) {
    result.status = -err::noent;
    report_attempt(line, result);
    return;
  }
  // An aligned copy: the archive keeps file data at 4-byte boundaries only.
  u8 *copy = static_cast<u8 *>(env->scratch_alloc(env->ctx, file.size));
  struct module *mod = nullptr;
  if (copy == nullptr) {
    result.status = -err::nomem;
  } else {
    memcpy(copy, file.data, file.size);
    load_module(&boot_modules.loader, copy, file.size, args, 0, &mod, &result);
    // Must follow load_module: scratch_free steps the bump pointer back to copy, so scratch taken
    // after an earlier free would overwrite the file being loaded.
    env->scratch_free(env->ctx, copy, file.size);
  }
  // A name the report cannot carry as one field gives way to the file's.
  bool usable = result.name[0] != 0 && strchr(result.name, ' ') == nullptr;
  report_attempt(usable ? result.name : line, result);
  if (mod == nullptr)
    return;
  report_memory(mod);
  if (boot_modules.loaded_count < max_loaded) {
    boot_modules.loaded[boot_modules.loaded_count++] = mod;
  }
}

void run_list(const u8 *archive, u64 size, const cpio_file &list) {
  char line[max_line];
  for (u64 at = 0; at < list.size;) {
    u64 n = 0;
    while (at + n < list.size && list.data[at + n] != '\n')
      ++n;
    // Empty lines and lines over 255 bytes are skipped, as the buffer needs one byte for the NUL.
    if (n > 0 && n < max_line) {
      memcpy(line, list.data + at, n);
      line[n] = 0;
      load_one(archive, size, line);
    }
    // The extra 1 passes the newline. A last line without one, say 4 bytes at offset 6 of a
    // 10-byte list, sets at to 11, which still ends the loop.
    at += n + 1;
  }
}

}  // namespace

bool module_boot_run(const boot_params *bp) {
  if (!module_area_init())
    return false;
  module_boot_state &s = boot_modules;
  u64 cert_size = static_cast<u64>(module_trusted_cert_end - module_trusted_cert);
  if (x509_parse_rsa_key(module_trusted_cert, cert_size, &s.trusted_key) != 0)
    return false;
  module_loader_config config{};
  config.env = module_area_env();
  config.kernel_exports = {
      __start___ksymtab, static_cast<u32>(__stop___ksymtab - __start___ksymtab), __start___kcrctab};
  config.trusted_keys = {&s.trusted_key, 1};
  config.vermagic = kernel_vermagic;
  config.sig_enforce = enforcement_asked(bp);
  config.retpoline_required = true;
  module_loader_init(&s.loader, config);

  report_line line;
  report_begin(&line, "modules");
  report_dec(&line, "enforce", config.sig_enforce ? 1 : 0);
  report_dec(&line, "exports", config.kernel_exports.count);
  report_emit(&line, report_serial);

  u64 address = boot_params_ramdisk_image(bp);
  u64 size = boot_params_ramdisk_size(bp);
  // The address is used as a pointer as it stands, so the RAM disk must be mapped before cpio_find
  // reads it.
  if (address != 0 && size != 0 && kernel_early.initrd_mapped) {
    auto *archive = reinterpret_cast<const u8 *>(address);
    cpio_file list;
    if (cpio_find(archive, size, module_list_name, &list))
      run_list(archive, size, list);
  }
  // The last loaded goes first, because a later module may have resolved symbols exported by an
  // earlier one.
  while (s.loaded_count > 0)
    unload_module(&s.loader, s.loaded[--s.loaded_count]);
  return true;
}

}  // namespace orvex::kernel
