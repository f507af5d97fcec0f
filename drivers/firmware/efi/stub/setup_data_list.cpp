#include "drivers/firmware/efi/stub/setup_data_list.h"

#include "boot/common/cpu_features.h"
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
  const setup_data_walk_result end = setup_data_walk_with(
      bp->hdr.setup_data, cpu_physical_address_limit(), [](u64 at) { return *node_at(at); },
      [&](u64 at, const setup_data &) {
        if (at == address)
          return true;
        last = at;
        return false;
      });
  // Already listed, or a list that does not end or points outside memory:
  // leave it as it is.
  if (end.stop != setup_data_walk_stop::list_end)
    return false;
  node->next = 0;
  if (last == 0)
    bp->hdr.setup_data = address;
  else
    node_at(last)->next = address;
  return true;
}

}  // namespace orvex
