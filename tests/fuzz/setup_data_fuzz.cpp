// The bounded walks over the setup_data list a loader hands over, which may
// loop, overlap or point anywhere. The decompressor's walk and first-of-type
// lookup over a page of fake physical memory the input fills: they must visit
// exactly the nodes the list links, in order, at most setup_data_max_nodes of
// them, and end the list unread at a node that reaches past the walk's limit.
// The stub's append over nodes in host memory linked as the input says: it
// links the new node at the end of a list that ends, and leaves a looping
// list, or one holding the node, alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/common/setup_data_walk.h"
#include "drivers/firmware/efi/stub/setup_data_list.h"
#include "orvex/boot_params.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fuzz_input.h"

using namespace orvex;
using test::fuzz_check;

namespace {

constexpr u64 page_phys = 0x20'0000;
constexpr u64 page = 0x1000;

struct header {
  u16 head;   // offset of the first node in the page (the stub: its slot)
  u8 type;    // the type looked for
  u8 flags;   // bit 0: no list at all; bit 1: the stub's append
};

void decompressor_walk(const header &h, const uint8_t *data, size_t size) {
  test::fake_phys_mem mem;
  u8 *bytes = mem.add(page_phys, page);
  std::memcpy(bytes, data, std::min<size_t>(size, page));
  const u64 head = (h.flags & 1) ? 0 : page_phys + h.head % page;

  // The walk's limit is the page's last byte: a node reaching past it ends
  // the list unread, one below the page is outside the model (a fault).
  const u64 limit = page_phys + page - 1;
  // The list as its definition reads, node by node, over the page's bytes.
  std::vector<u64> linked;
  bool outside = false;
  for (u64 at = head; at != 0 && linked.size() < setup_data_max_nodes;) {
    if (at > limit || limit - at < sizeof(setup_data) - 1)
      break;
    if (at < page_phys) {
      outside = true;
      break;
    }
    setup_data node;
    std::memcpy(&node, bytes + (at - page_phys), sizeof(node));
    if (limit - at - (sizeof(setup_data) - 1) < node.len)
      break;
    linked.push_back(at);
    at = node.next;
  }

  std::vector<u64> visited;
  bool fault = false;
  try {
    setup_data_walk(head, limit, [&](u64 phys, const setup_data &node) {
      setup_data copy;
      std::memcpy(&copy, bytes + (phys - page_phys), sizeof(copy));
      fuzz_check(std::memcmp(&copy, &node, sizeof(node)) == 0);
      visited.push_back(phys);
      return false;
    });
  } catch (const test::fake_phys_mem_fault &) {
    fault = true;
  }
  fuzz_check(visited == linked && fault == outside);
  fuzz_check(visited.size() <= setup_data_max_nodes);

  // The first node of the type, when the walk gets that far without a fault.
  u64 expected = 0;
  for (u64 at : linked) {
    setup_data node;
    std::memcpy(&node, bytes + (at - page_phys), sizeof(node));
    if (node.type == h.type) {
      expected = at;
      break;
    }
  }
  try {
    fuzz_check(setup_data_find_first(head, limit, h.type) == expected);
  } catch (const test::fake_phys_mem_fault &) {
    fuzz_check(outside && expected == 0);
  }
}

// 256 node slots; byte i of the input links slot i to slot byte (0xff: the end).
void stub_append(const header &h, const uint8_t *data, size_t size) {
  constexpr size_t slots = 256;
  constexpr u8 end = 0xff;
  static setup_data nodes[slots];
  std::memset(nodes, 0, sizeof(nodes));
  for (size_t i = 0; i < slots; ++i) {
    const u8 to = i < size ? data[i] : end;
    nodes[i].next = to == end ? 0 : reinterpret_cast<uintptr_t>(&nodes[to]);
    nodes[i].type = static_cast<u32>(i);
  }
  boot_params bp{};
  bp.hdr.setup_data = (h.flags & 1) ? 0 : reinterpret_cast<uintptr_t>(&nodes[h.head % end]);
  // Append one of the slots (perhaps already linked) or a node of its own.
  static setup_data fresh;
  fresh = setup_data{0x1234, 0, 0};
  setup_data *node = h.type < end ? &nodes[h.type] : &fresh;

  // The list as linked: does it end within the bound, and does it hold node?
  std::vector<setup_data *> linked;
  bool ends = false;
  for (u64 at = bp.hdr.setup_data; linked.size() <= setup_data_max_nodes; ) {
    if (at == 0) {
      ends = true;
      break;
    }
    linked.push_back(reinterpret_cast<setup_data *>(at));
    at = linked.back()->next;
  }
  bool holds = false;
  for (const setup_data *n : linked)
    holds |= n == node;
  std::vector<u64> before;
  for (const setup_data &n : nodes)
    before.push_back(n.next);
  const u64 head_before = bp.hdr.setup_data;

  const bool appended = efi_setup_data_append(&bp, node);
  fuzz_check(appended == (ends && !holds));
  if (!appended) {
    for (size_t i = 0; i < slots; ++i)
      fuzz_check(nodes[i].next == before[i]);
    fuzz_check(bp.hdr.setup_data == head_before);
    return;
  }
  fuzz_check(node->next == 0);
  if (linked.empty())
    fuzz_check(bp.hdr.setup_data == reinterpret_cast<uintptr_t>(node));
  else
    fuzz_check(linked.back()->next == reinterpret_cast<uintptr_t>(node) && bp.hdr.setup_data == head_before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  header h;
  if (!test::fuzz_take_header(data, size, &h) || size > page)
    return 0;
  if (h.flags & 2)
    stub_append(h, data, size);
  else
    decompressor_walk(h, data, size);
  return 0;
}
