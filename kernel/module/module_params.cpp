// Module parameters: the load arguments split with the command-line grammar,
// matched against the module's __param records, and the int parameter type.
#include "boot/lib/args.h"
#include "boot/lib/number.h"
#include "boot/lib/string.h"
#include "boot/lib/vsnprintf.h"
#include "kernel/module/module_load_info.h"
#include "orvex/errno.h"

namespace orvex::kernel {
namespace {

constexpr char end_of_args[] = "--";
constexpr char async_probe[] = "async_probe";

// '-' and '_' count as equal; the whole name must match.
bool param_equal(const char *a, const char *b) {
  for (;; ++a, ++b) {
    char ca = *a == '-' ? '_' : *a;
    char cb = *b == '-' ? '_' : *b;
    if (ca != cb)
      return false;
    if (ca == 0)
      return true;
  }
}

// "y", "Y", "1", "on" and their opposites; -22 for anything else.
int parse_bool(const char *s, bool *out) {
  if (s == nullptr) {
    *out = true;
    return 0;
  }
  switch (s[0]) {
    case 'y':
    case 'Y':
    case '1': *out = true; return 0;
    case 'n':
    case 'N':
    case '0': *out = false; return 0;
    case 'o':
    case 'O':
      if (s[1] == 'n' || s[1] == 'N') {
        *out = true;
        return 0;
      }
      if (s[1] == 'f' || s[1] == 'F') {
        *out = false;
        return 0;
      }
      return -err::inval;
    default: return -err::inval;
  }
}

int parse_one(const module_env_ops *env, struct module *mod, const char *name, char *param,
              char *value) {
  for (u32 i = 0; i < mod->num_kp; ++i) {
    const kernel_param &kp = mod->kp[i];
    if (!param_equal(param, kp.name))
      continue;
    if (value == nullptr && !(kp.ops->flags & kernel_param_ops_opt))
      return -err::inval;
    // One processor and no preemption: nothing else can reach the module's
    // parameters while the loader holds it, which is the parameter lock.
    return kp.ops->set(value, &kp);
  }
  if (strcmp(param, async_probe) == 0) {
    bool requested = true;
    if (parse_bool(value, &requested) != 0)
      requested = true;
    mod->async_probe_requested = requested;
    return 0;
  }
  module_logf(env, "%s: unknown parameter '%s' ignored\n", name, param);
  return 0;
}

}  // namespace

int module_parse_args(const module_env_ops *env, struct module *mod, const char *name, char *args) {
  args = skip_spaces(args);
  while (*args != 0) {
    char *param;
    char *value;
    args = next_arg(args, &param, &value);
    if (value == nullptr && strcmp(param, end_of_args) == 0)
      return 0;
    int rc = parse_one(env, mod, name, param, value);
    if (rc == 0)
      continue;
    const char *shown = value != nullptr ? value : "";
    if (rc == -err::nospc) {
      module_logf(env, "%s: `%s' too large for parameter `%s'\n", name, shown, param);
    } else {
      module_logf(env, "%s: `%s' invalid for parameter `%s'\n", name, shown, param);
    }
    return rc;
  }
  return 0;
}

extern "C" int param_set_int(const char *value, const kernel_param *kp) {
  if (value == nullptr)
    return -err::inval;
  bool negative = value[0] == '-';
  const char *digits = negative ? value + 1 : value;
  // After a minus sign no further sign may follow.
  if (negative && digits[0] == '+')
    return -err::inval;
  u64 magnitude;
  int rc = kstrtoull(digits, 0, &magnitude);
  if (rc != 0)
    return rc;
  const u64 limit = negative ? u64{1} << 31 : (u64{1} << 31) - 1;
  if (magnitude > limit)
    return -err::range;
  int result =
      negative ? static_cast<int>(-static_cast<s64>(magnitude)) : static_cast<int>(magnitude);
  *static_cast<int *>(kp->arg) = result;
  return 0;
}

extern "C" int param_get_int(char *buffer, const kernel_param *kp) {
  return boot_snprintf(buffer, kernel_param_get_buffer, "%i\n", *static_cast<const int *>(kp->arg));
}

extern "C" const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

}  // namespace orvex::kernel
