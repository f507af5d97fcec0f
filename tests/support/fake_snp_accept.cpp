/*
 * Answers the SNP hooks from one static state, recording each range in call order whether or not
 * active is set.
 */
#include "tests/support/fake_snp_accept.h"

#include "boot/coco/sev_hooks.h"

namespace orvex {

namespace test {

fake_snp_state &fake_snp() {
  static fake_snp_state state;
  return state;
}

void fake_snp_reset() { fake_snp() = {}; }

}  // namespace test

bool snp_is_active() { return test::fake_snp().active; }

void snp_accept_memory(u64 start, u64 end) { test::fake_snp().accepted.push_back({start, end}); }

}  // namespace orvex
