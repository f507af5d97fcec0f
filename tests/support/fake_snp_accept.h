#pragma once
// The SEV-SNP side of memory acceptance (sev_hooks.h: snp_is_active,
// snp_accept_memory) as a recording stand-in for host tests.
#include <vector>

#include "orvex/types.h"

namespace orvex::test {

struct fake_snp_state {
  bool active = false;
  struct range {
    u64 start;
    u64 end;
  };
  std::vector<range> accepted;
};

fake_snp_state &fake_snp();
void fake_snp_reset();

}  // namespace orvex::test
