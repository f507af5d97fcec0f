#pragma once
// Fake physical memory for host tests: host buffers standing at chosen
// physical addresses. Code under test reaches them through phys_to_virt and
// virt_to_phys (boot/common/phys_addr.h), which translate through the
// arena that is alive; an address outside every region throws
// fake_phys_mem_fault, which GoogleTest reports as a failure of the test.
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "orvex/types.h"

namespace orvex::test {

struct fake_phys_mem_fault : std::runtime_error {
  u64 address;
  explicit fake_phys_mem_fault(u64 addr);
};

class fake_phys_mem {
 public:
  // One arena at a time: it becomes the translation while it lives.
  fake_phys_mem();
  ~fake_phys_mem();
  fake_phys_mem(const fake_phys_mem &) = delete;
  fake_phys_mem &operator=(const fake_phys_mem &) = delete;

  // Backs [phys, phys + size) with zeroed, page-aligned host memory. Regions
  // must not overlap; returns the host view of phys.
  u8 *add(u64 phys, u64 size);
  // Fills a region with a byte (for tests that must see what is overwritten).
  void fill(u64 phys, u64 size, u8 value);

  template <typename T>
  T *at(u64 phys) {
    return reinterpret_cast<T *>(translate(phys, sizeof(T)));
  }
  u8 *translate(u64 phys, u64 size = 1) const;  // throws fake_phys_mem_fault
  u64 phys_of(const void *ptr) const;           // throws fake_phys_mem_fault
  bool backed(u64 phys, u64 size = 1) const;

  // Reads through the processor's translation (read_mapped_u64) call this
  // first, when set: a test can emulate the page fault of an unmapped address.
  std::function<void(u64 address)> on_mapped_read;

  static fake_phys_mem *current();

 private:
  struct region {
    u64 phys;
    u64 size;
    std::unique_ptr<u8, void (*)(void *)> host;
  };
  const region *find(u64 phys, u64 size) const;
  std::vector<region> regions_;
};

}  // namespace orvex::test
