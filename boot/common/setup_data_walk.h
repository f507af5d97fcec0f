#pragma once
// The one walk over the setup_data list. A loader hands the list over, so it
// can loop back on itself: every walk stops after setup_data_max_nodes nodes.
#include "boot/common/phys_read.h"
#include "orvex/boot_params.h"

namespace orvex {

// Far more nodes than any loader or the UEFI stub writes (one per option ROM
// at most), and few enough that a looping list costs no noticeable time.
inline constexpr u32 setup_data_max_nodes = 1024;

// The walk over any way of reading a node: read(u64 node_phys) returns a copy
// of the node's header. Calls visit(u64 node_phys, const setup_data &node) for
// each node in list order until visit returns true. Returns the node the walk
// stopped at (the one visit returned true for, or the first past the bound),
// or 0 when the list ended.
template <typename Read, typename Visit>
u64 setup_data_walk_with(u64 head, Read &&read, Visit &&visit) {
  u64 phys = head;
  for (u32 seen = 0; phys != 0; ++seen) {
    if (seen == setup_data_max_nodes)
      return phys;
    const setup_data node = read(phys);
    if (visit(phys, node))
      return phys;
    phys = node.next;
  }
  return 0;
}

// The walk over physical memory; returns whether a visit stopped it. node is
// a copy of the header (nodes need not be aligned): the data lies at
// node_phys + sizeof(setup_data).
template <typename Visit>
bool setup_data_walk(u64 head, Visit &&visit) {
  bool stopped = false;
  setup_data_walk_with(head, phys_read<setup_data>, [&](u64 phys, const setup_data &node) {
    stopped = visit(phys, node);
    return stopped;
  });
  return stopped;
}

// The first node of the given type, or 0.
inline u64 setup_data_find_first(u64 head, u32 type) {
  u64 found = 0;
  setup_data_walk(head, [&](u64 phys, const setup_data &node) {
    if (node.type != type)
      return false;
    found = phys;
    return true;
  });
  return found;
}

}  // namespace orvex
