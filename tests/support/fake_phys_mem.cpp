/*
 * Simulates physical memory with zeroed host buffers, each registered for a range of physical
 * addresses. A test creates one arena and adds regions, and the code under test then reaches them
 * through phys_to_virt, virt_to_phys and read_mapped_u64, which look up the active arena. Access
 * outside the regions throws, so a stray address shows up as a test failure.
 */
#include "tests/support/fake_phys_mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/common/phys_addr.h"
#include "orvex/round.h"

namespace orvex::test {

namespace {

fake_phys_mem *active_arena = nullptr;

std::string fault_text(u64 addr) {
  char text[64];
  std::snprintf(text, sizeof text, "fake physical memory: 0x%llx is not backed",
                static_cast<unsigned long long>(addr));
  return text;
}

constexpr u64 host_alignment = 4096;

}  // namespace

fake_phys_mem_fault::fake_phys_mem_fault(u64 addr) : std::runtime_error(fault_text(addr)), address(addr) {}

fake_phys_mem::fake_phys_mem() {
  // The destructor does not run after this throw, so the first arena stays active.
  if (active_arena != nullptr)
    throw std::logic_error("fake physical memory: one arena at a time");
  active_arena = this;
}

fake_phys_mem::~fake_phys_mem() { active_arena = nullptr; }

fake_phys_mem *fake_phys_mem::current() { return active_arena; }

u8 *fake_phys_mem::add(u64 phys, u64 size) {
  // The sum must not wrap, which also rules out a region ending exactly at the top of the address
  // space.
  if (size == 0 || phys + size < phys)
    throw std::invalid_argument("fake physical memory: empty or wrapping region");
  // Ranges are half open, so regions may touch: one ending at 0x2000 allows another to start
  // there.
  for (const region &r : regions_)
    if (phys < r.phys + r.size && r.phys < phys + size)
      throw std::invalid_argument("fake physical memory: overlapping regions");
  // aligned_alloc expects a multiple of the alignment. The region keeps the size asked for, so
  // with 100 bytes, offset 100 still faults despite the padding.
  const u64 host_size = round_up(size, host_alignment);
  void *host = std::aligned_alloc(host_alignment, host_size);
  if (host == nullptr)
    throw std::bad_alloc();
  std::memset(host, 0, host_size);
  regions_.push_back(region{phys, size, {static_cast<u8 *>(host), std::free}});
  return static_cast<u8 *>(host);
}

void fake_phys_mem::fill(u64 phys, u64 size, u8 value) { std::memset(translate(phys, size), value, size); }

const fake_phys_mem::region *fake_phys_mem::find(u64 phys, u64 size) const {
  // Subtracting instead of adding keeps huge sizes from wrapping. The range must fit in one
  // region, since neighbours have unrelated host buffers.
  for (const region &r : regions_)
    if (phys >= r.phys && phys - r.phys < r.size && size <= r.size - (phys - r.phys))
      return &r;
  return nullptr;
}

bool fake_phys_mem::backed(u64 phys, u64 size) const { return find(phys, size) != nullptr; }

u8 *fake_phys_mem::translate(u64 phys, u64 size) const {
  // An empty range still needs a backed address, so it is looked up as one byte.
  const region *r = find(phys, size == 0 ? 1 : size);
  if (r == nullptr)
    throw fake_phys_mem_fault(phys);
  return r->host.get() + (phys - r->phys);
}

u64 fake_phys_mem::phys_of(const void *ptr) const {
  const auto *p = static_cast<const u8 *>(ptr);
  for (const region &r : regions_)
    if (p >= r.host.get() && p < r.host.get() + r.size)
      return r.phys + static_cast<u64>(p - r.host.get());
  // Here the fault carries the host pointer, as there is no physical address to report.
  throw fake_phys_mem_fault(reinterpret_cast<u64>(ptr));
}

}  // namespace orvex::test

namespace orvex {

namespace {

test::fake_phys_mem &arena() {
  test::fake_phys_mem *a = test::fake_phys_mem::current();
  if (a == nullptr)
    throw std::logic_error("fake physical memory: no arena in this test");
  return *a;
}

}  // namespace

void *phys_to_virt(u64 phys) { return arena().translate(phys); }

u64 virt_to_phys(const void *ptr) { return arena().phys_of(ptr); }

u64 read_mapped_u64(u64 address) {
  test::fake_phys_mem &a = arena();
  // The hook runs before the translation, so it can still add or change the memory about to be
  // read.
  if (a.on_mapped_read)
    a.on_mapped_read(address);
  u64 value;
  std::memcpy(&value, a.translate(address, sizeof value), sizeof value);
  return value;
}

}  // namespace orvex
