#pragma once
// The one walk over the setup_data list. A loader hands the list over, so it
// can loop back on itself or point anywhere: every walk stops after
// setup_data_max_nodes nodes, and at the first node that does not lie whole
// at or below the walk's physical limit (it is never read).
#include "boot/common/phys_read.h"
#include "orvex/boot_params.h"

namespace orvex {

// Far more nodes than any loader or the UEFI stub writes (one per option ROM
// at most), and few enough that a looping list costs no noticeable time.
inline constexpr u32 setup_data_max_nodes = 1024;

// Why a walk ended.
enum class setup_data_walk_stop : u8 {
  list_end,  // a next of 0
  visit,     // the visit asked to stop
  bound,     // setup_data_max_nodes nodes seen
  bad_node,  // a node beyond the limit (or whose extent wraps)
};

struct setup_data_walk_result {
  u64 node;  // where the walk stopped; 0 at the list's end
  setup_data_walk_stop stop;
};

// Whether the node's header lies in [0, limit]: only then may it be read.
constexpr bool setup_data_header_fits(u64 phys, u64 limit) {
  return phys <= limit && limit - phys >= sizeof(setup_data) - 1;
}

// Whether the whole node, header and len bytes of data, lies in [0, limit].
constexpr bool setup_data_node_fits(u64 phys, u32 len, u64 limit) {
  return setup_data_header_fits(phys, limit) && limit - phys - (sizeof(setup_data) - 1) >= len;
}

// The walk over any way of reading a node: read(u64 node_phys) returns a copy
// of the node's header. Calls visit(u64 node_phys, const setup_data &node) for
// each node that fits below limit, in list order, until visit returns true.
template <typename Read, typename Visit>
setup_data_walk_result setup_data_walk_with(u64 head, u64 limit, Read &&read, Visit &&visit) {
  u64 phys = head;
  for (u32 seen = 0; phys != 0; ++seen) {
    if (seen == setup_data_max_nodes)
      return {phys, setup_data_walk_stop::bound};
    if (!setup_data_header_fits(phys, limit))
      return {phys, setup_data_walk_stop::bad_node};
    const setup_data node = read(phys);
    if (!setup_data_node_fits(phys, node.len, limit))
      return {phys, setup_data_walk_stop::bad_node};
    if (visit(phys, node))
      return {phys, setup_data_walk_stop::visit};
    phys = node.next;
  }
  return {0, setup_data_walk_stop::list_end};
}

// The walk over physical memory; returns whether a visit stopped it. node is
// a copy of the header (nodes need not be aligned): the data lies at
// node_phys + sizeof(setup_data).
template <typename Visit>
bool setup_data_walk(u64 head, u64 limit, Visit &&visit) {
  return setup_data_walk_with(head, limit, phys_read<setup_data>, visit).stop ==
         setup_data_walk_stop::visit;
}

// The first node of the given type, or 0.
inline u64 setup_data_find_first(u64 head, u64 limit, u32 type) {
  u64 found = 0;
  setup_data_walk(head, limit, [&](u64 phys, const setup_data &node) {
    if (node.type != type)
      return false;
    found = phys;
    return true;
  });
  return found;
}

}  // namespace orvex
