// Appending to the setup_data list: the stub's PCI ROM, Apple and e820 nodes go
// after whatever a loader placed, and a list a loader left looping is refused.
#include "drivers/firmware/efi/stub/setup_data_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace orvex {
namespace {

constexpr unsigned slots = 9;
constexpr size_t node_stride = 0x100;

class SetupDataList : public ::testing::Test {
 protected:
  SetupDataList() : arena(slots * node_stride), bp(std::make_unique<boot_params>()) {
    std::memset(bp.get(), 0, sizeof(boot_params));
  }

  // A node at the index-th slot with a stale next: the append must end the list itself.
  setup_data *node(unsigned index, u32 type) {
    auto *n = reinterpret_cast<setup_data *>(arena.data() + index * node_stride);
    n->next = 0xDEAD'BEEF;
    n->type = type;
    n->len = 8;
    return n;
  }
  static u64 address(const setup_data *n) { return reinterpret_cast<uintptr_t>(n); }
  static void link(setup_data *from, const setup_data *to) { from->next = to ? address(to) : 0; }

  std::vector<u32> list_types() const {
    std::vector<u32> types;
    for (u64 at = bp->hdr.setup_data; at != 0 && types.size() < 2 * slots;
         at = reinterpret_cast<const setup_data *>(at)->next)
      types.push_back(reinterpret_cast<const setup_data *>(at)->type);
    return types;
  }

  std::vector<u8> arena;
  std::unique_ptr<boot_params> bp;
};

TEST_F(SetupDataList, AppendsAfterTheLoadersNodes) {
  setup_data *first = node(0, SETUP_EFI);
  setup_data *second = node(1, SETUP_CC_BLOB);
  link(first, second);
  link(second, nullptr);
  bp->hdr.setup_data = address(first);

  EXPECT_TRUE(efi_setup_data_append(bp.get(), node(2, SETUP_PCI)));
  EXPECT_TRUE(efi_setup_data_append(bp.get(), node(3, SETUP_APPLE_PROPERTIES)));
  EXPECT_TRUE(efi_setup_data_append(bp.get(), node(4, SETUP_E820_EXT)));

  EXPECT_EQ(u64{bp->hdr.setup_data}, address(first));
  EXPECT_EQ(list_types(),
            (std::vector<u32>{SETUP_EFI, SETUP_CC_BLOB, SETUP_PCI, SETUP_APPLE_PROPERTIES, SETUP_E820_EXT}));
}

TEST_F(SetupDataList, FirstAppendSetsTheHead) {
  setup_data *only = node(0, SETUP_PCI);

  EXPECT_TRUE(efi_setup_data_append(bp.get(), only));
  EXPECT_EQ(u64{bp->hdr.setup_data}, address(only));
  EXPECT_EQ(only->next, 0u);
  EXPECT_EQ(list_types(), std::vector<u32>{SETUP_PCI});
}

// A list that never ends, or a node appended twice, would hang every later
// walk: the append refuses and leaves the list as it was.
TEST_F(SetupDataList, RefusesLoops) {
  for (unsigned length = 1; length <= 4; length++) {
    for (unsigned loop_to = 0; loop_to < length; loop_to++) {
      std::vector<setup_data *> nodes;
      for (unsigned i = 0; i < length; i++)
        nodes.push_back(node(i, SETUP_EFI));
      for (unsigned i = 0; i + 1 < length; i++)
        link(nodes[i], nodes[i + 1]);
      link(nodes.back(), nodes[loop_to]);
      bp->hdr.setup_data = address(nodes[0]);
      setup_data *extra = node(8, SETUP_PCI);

      EXPECT_FALSE(efi_setup_data_append(bp.get(), extra)) << length << " nodes, loop to " << loop_to;
      EXPECT_EQ(nodes.back()->next, address(nodes[loop_to]));
      EXPECT_EQ(extra->next, 0xDEAD'BEEFu);
    }
  }
}

TEST_F(SetupDataList, RefusesANodeAlreadyLinked) {
  for (unsigned twice = 0; twice < 3; twice++) {
    bp->hdr.setup_data = 0;
    for (unsigned i = 0; i < 3; i++)
      ASSERT_TRUE(efi_setup_data_append(bp.get(), node(i, i + 1)));

    EXPECT_FALSE(efi_setup_data_append(bp.get(), reinterpret_cast<setup_data *>(arena.data() + twice * node_stride)))
        << "node " << twice;
    EXPECT_EQ(list_types(), (std::vector<u32>{1, 2, 3})) << "node " << twice;
  }
}

}  // namespace
}  // namespace orvex
