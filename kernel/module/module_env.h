#pragma once
// The loader's seam to the machine: where module memory comes from, how its
// pages get their final permissions, and where messages go. The kernel
// proper serves it from its module area and its serial report; host tests
// from memory mapped near the test program.
#include "orvex/module.h"
#include "orvex/types.h"

namespace orvex::kernel {

inline constexpr u64 module_page_size = 0x1000;

struct module_env_ops {
  // Zeroed, page-aligned, writable memory for one memory kind, within 2 GiB
  // of the kernel proper's text (so 32-bit displacements reach both ways);
  // null when none is left.
  u8 *(*alloc)(void *ctx, u64 size, module_mem_kind kind);
  void (*free)(void *ctx, u8 *base, u64 size, module_mem_kind kind);
  // The kind's final permissions: text read and execute, rodata read only,
  // data read and write, never executable. 0 or a negative error.
  int (*protect)(void *ctx, u8 *base, u64 size, module_mem_kind kind);
  // Scratch memory for the loader's own bookkeeping during one load.
  void *(*scratch_alloc)(void *ctx, u64 size);
  void (*scratch_free)(void *ctx, void *p, u64 size);
  // One message, ending in a line feed.
  void (*log)(void *ctx, const char *message);
  void *ctx;
};

// Formats one message and hands it to the environment's log.
void module_logf(const module_env_ops *env, const char *fmt, ...);

}  // namespace orvex::kernel
