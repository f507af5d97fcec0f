#pragma once
// The module loader's environment for host tests: module memory mapped
// within 2 GiB of the test program's text (so its calls into the test's
// exports reach), real page permissions through mprotect, and every message
// recorded.
#include <string>
#include <vector>

#include "kernel/module/module_env.h"

namespace orvex::test {

class module_test_env {
 public:
  module_test_env();
  ~module_test_env();
  module_test_env(const module_test_env &) = delete;
  module_test_env &operator=(const module_test_env &) = delete;

  const kernel::module_env_ops *ops() const { return &ops_; }
  // The messages so far, each without its line feed.
  std::vector<std::string> messages;
  // The permissions last given to each kind (PROT_* bits), for checks.
  int protection[module_mem_kinds] = {};
  // Allocations left to grant before alloc starts failing (-1: never fails).
  int allocations_left = -1;
  u64 bytes_in_use = 0;

 private:
  static u8 *alloc(void *ctx, u64 size, module_mem_kind kind);
  static void free(void *ctx, u8 *base, u64 size, module_mem_kind kind);
  static int protect(void *ctx, u8 *base, u64 size, module_mem_kind kind);
  static void *scratch_alloc(void *ctx, u64 size);
  static void scratch_free(void *ctx, void *p, u64 size);
  static void log(void *ctx, const char *message);

  kernel::module_env_ops ops_;
  u8 *arena_ = nullptr;
  u64 arena_used_ = 0;
};

}  // namespace orvex::test
