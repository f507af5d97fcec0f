#pragma once
// Physical addresses as the decompressor touches them. The image runs on an
// identity map, so an address is its own pointer; host tests stand a fake
// physical memory in for the machine's (tests/support/fake_phys_mem.h) and
// translate through it.
#include "orvex/types.h"

namespace orvex {

// read_mapped_u64 reads through the processor's translation: on the machine an
// unmapped address takes a page fault first, which a host test can emulate.
#if defined(ORVEX_HOST)
void *phys_to_virt(u64 phys);
u64 virt_to_phys(const void *ptr);
u64 read_mapped_u64(u64 address);
#else
inline void *phys_to_virt(u64 phys) { return reinterpret_cast<void *>(phys); }
inline u64 virt_to_phys(const void *ptr) { return reinterpret_cast<u64>(ptr); }
inline u64 read_mapped_u64(u64 address) { return *reinterpret_cast<volatile u64 *>(address); }
#endif

template <typename T>
inline T *phys_ptr(u64 phys) {
  return static_cast<T *>(phys_to_virt(phys));
}

}  // namespace orvex
