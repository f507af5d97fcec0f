/*
 * Formats a message into a fixed 256-byte stack buffer, so longer text is cut short, and passes it
 * to the environment's log callback.
 */
#include "boot/lib/vsnprintf.h"
#include "kernel/module/module_env.h"

namespace orvex::kernel {
namespace {

constexpr u32 module_message_capacity = 256;

}  // namespace

void module_logf(const module_env_ops *env, const char *fmt, ...) {
  char text[module_message_capacity];
  va_list ap;
  va_start(ap, fmt);
  boot_vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  env->log(env->ctx, text);
}

}  // namespace orvex::kernel
