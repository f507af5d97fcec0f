#pragma once
// Extending the setup_data list: writers append, so nodes a loader placed stay
// first; nothing is ever reordered or removed.
#include "boot/decompressor/phys_addr.h"
#include "boot/decompressor/setup_data_walk.h"
#include "orvex/boot_params.h"
#include "orvex/errno.h"

namespace orvex {

// Links the node at node_phys (header filled, data following it) after the
// last node, or makes it the head of an empty list. A list with no end within
// the walk's bound (a loop), or one that already holds the node, would never
// end again: -err::inval, with nothing changed.
inline int setup_data_append(boot_params *bp, u64 node_phys) {
  u64 last = 0;
  u64 last_next = 0;
  bool linked = false;
  setup_data_walk(bp->hdr.setup_data, [&](u64 phys, const setup_data &node) {
    linked = phys == node_phys;
    last = phys;
    last_next = node.next;
    return linked;
  });
  if (linked || last_next != 0)
    return -err::inval;

  phys_ptr<setup_data>(node_phys)->next = 0;
  if (last == 0)
    bp->hdr.setup_data = node_phys;
  else
    phys_ptr<setup_data>(last)->next = node_phys;
  return 0;
}

}  // namespace orvex
