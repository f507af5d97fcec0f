#include "drivers/firmware/efi/stub/setup_data_list.h"

#include "boot/common/setup_data_walk.h"

namespace orvex {

namespace {

setup_data *node_at(u64 address) {
  return reinterpret_cast<setup_data *>(static_cast<uintptr_t>(address));
}

}  // namespace

bool efi_setup_data_append(boot_params *bp, setup_data *node) {
  const u64 address = reinterpret_cast<uintptr_t>(node);
  u64 last = 0;
  u64 at = bp->hdr.setup_data;
  for (u32 seen = 0; at != 0; seen++) {
    if (seen == setup_data_max_nodes || at == address)
      return false;
    last = at;
    at = node_at(at)->next;
  }
  node->next = 0;
  if (last == 0)
    bp->hdr.setup_data = address;
  else
    node_at(last)->next = address;
  return true;
}

}  // namespace orvex
