/*
 * Implements the module loader's environment callbacks on one 64 MiB anonymous mapping placed near
 * the test program's code. The constructor maps the arena and fills the callback table with this
 * object as ctx, which the callbacks that keep state cast back. Allocation only moves forward
 * through the arena, protection changes real page permissions, and freeing leaves a range
 * inaccessible until the destructor unmaps the whole arena.
 */
#include "tests/support/module_test_env.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvex::test {
namespace {

constexpr u64 arena_size = 64ull << 20;
constexpr u64 reach = 1ull << 31;

// Somewhere in the test program's text.
u64 text_anchor() { return reinterpret_cast<u64>(&text_anchor); }

// A free range near the text: tried above it, then below, in 256 MiB steps.
u8 *map_near_text() {
  // Rounded down to a page, since MAP_FIXED_NOREPLACE needs an aligned address.
  const u64 anchor = text_anchor() & ~0xFFFull;
  constexpr u64 step = 256ull << 20;
  // The farthest byte must stay in reach, so the arena size counts too: the last distance tried is
  // 1792 MiB, as 1792 + 64 is below 2048.
  for (u64 distance = step; distance + arena_size < reach; distance += step) {
    for (u64 hint : {anchor + distance, anchor - distance - arena_size}) {
      void *p = mmap(reinterpret_cast<void *>(hint), arena_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p != MAP_FAILED)
        return static_cast<u8 *>(p);
    }
  }
  throw std::runtime_error("module_test_env: no room within 2 GiB of the text");
}

}  // namespace

module_test_env::module_test_env() {
  arena_ = map_near_text();
  // The table stores this, so the object must stay at its address while the loader uses it.
  ops_ = kernel::module_env_ops{alloc, free, protect, scratch_alloc, scratch_free, log, this};
}

module_test_env::~module_test_env() { munmap(arena_, arena_size); }

u8 *module_test_env::alloc(void *ctx, u64 size, module_mem_kind) {
  auto *env = static_cast<module_test_env *>(ctx);
  // Zero fails at once, a positive count is used up by one, and a negative count is left alone and
  // never runs out.
  if (env->allocations_left == 0)
    return nullptr;
  if (env->allocations_left > 0)
    --env->allocations_left;
  if (size % kernel::module_page_size != 0 || env->arena_used_ + size > arena_size)
    return nullptr;
  u8 *p = env->arena_ + env->arena_used_;
  env->arena_used_ += size;
  env->bytes_in_use += size;
  std::memset(p, 0, size);
  return p;
}

// The range may be read-only or executable by now, so it is made writable before the poison is
// written.
void module_test_env::free(void *ctx, u8 *base, u64 size, module_mem_kind) {
  auto *env = static_cast<module_test_env *>(ctx);
  // Never reused: poisoned and made inaccessible, so a stale pointer faults.
  mprotect(base, size, PROT_READ | PROT_WRITE);
  std::memset(base, 0xCC, size);
  mprotect(base, size, PROT_NONE);
  env->bytes_in_use -= size;
}

int module_test_env::protect(void *ctx, u8 *base, u64 size, module_mem_kind kind) {
  auto *env = static_cast<module_test_env *>(ctx);
  int prot = kind == module_mem_text     ? PROT_READ | PROT_EXEC
             : kind == module_mem_rodata ? PROT_READ
                                         : PROT_READ | PROT_WRITE;
  env->protection[kind] = prot;
  return mprotect(base, size, prot) == 0 ? 0 : -22;
}

void *module_test_env::scratch_alloc(void *, u64 size) { return std::malloc(size); }
void module_test_env::scratch_free(void *, void *p, u64) { std::free(p); }

void module_test_env::log(void *ctx, const char *message) {
  std::string text(message);
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  static_cast<module_test_env *>(ctx)->messages.push_back(text);
}

}  // namespace orvex::test
