/*
 * Exercises the boot heap, which hands out blocks by moving a cursor through a static area and
 * counts those still live. Single blocks are not reclaimed: the cursor goes back to the start only
 * when a free brings the count to zero. The bounds, cursor and count are globals, so the fixture
 * resets them and sets the bounds before each of its tests. Without bounds every request is
 * refused, which the last test checks outside the fixture.
 */
#include "boot/common/boot_heap.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

class BootHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_heap_reset();
    boot_heap_set_bounds();
  }
  u64 start() const { return reinterpret_cast<u64>(boot_heap_area); }
};

TEST_F(BootHeap, BoundsCoverTheStaticArea) {
  EXPECT_EQ(boot_heap_start, start());
  EXPECT_EQ(boot_heap_end, start() + 0x10000);
}

// The cursor is rounded up when a block is taken, not after it: a ends at start + 1, so b begins
// at start + 8. The empty b does not move the cursor further, and c gets the same address.
TEST_F(BootHeap, BlocksAreEightByteAlignedAndCounted) {
  auto *a = static_cast<u8 *>(boot_heap_alloc(1));
  auto *b = static_cast<u8 *>(boot_heap_alloc(0));
  auto *c = static_cast<u8 *>(boot_heap_alloc(13));
  EXPECT_EQ(reinterpret_cast<u64>(a), start());
  EXPECT_EQ(b, a + 8);  // a size of 0 is still a block
  EXPECT_EQ(c, a + 8);
  EXPECT_EQ(boot_heap_live_count, 3);
}

struct exhaustion_case {
  const char *name;
  s32 first;     // taken first
  s32 second;    // then this
  bool second_ok;
};

// WithParamInterface adds only the parameter, because BootHeap already brings the single
// testing::Test base that is allowed.
class BootHeapExhaustion : public BootHeap, public ::testing::WithParamInterface<exhaustion_case> {};

// A block may not end on boot_heap_end itself. From cursor 8, 0xfff8 bytes would end at 0x10000
// and are refused, while 0xfff7 end at 0xffff and fit.
TEST_P(BootHeapExhaustion, EndIsExclusive) {
  const exhaustion_case &c = GetParam();
  ASSERT_NE(boot_heap_alloc(c.first), nullptr);
  void *second = boot_heap_alloc(c.second);
  EXPECT_EQ(second != nullptr, c.second_ok);
  EXPECT_EQ(boot_heap_live_count, c.second_ok ? 2 : 1);
}

// 0x10000 bytes: after a first block of 3 (cursor at 8 once aligned), 0xfff8 remain.
INSTANTIATE_TEST_SUITE_P(Table, BootHeapExhaustion,
                         ::testing::Values(exhaustion_case{"exactly_the_rest", 3, 0xfff8, false},
                                           exhaustion_case{"one_byte_less", 3, 0xfff7, true},
                                           exhaustion_case{"whole_heap", 0, 0x10000, false},
                                           exhaustion_case{"whole_heap_minus_one", 0, 0xffff, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Unlike an oversized request, a negative one does not block the heap: the next 8 bytes still come
// from start + 16.
TEST_F(BootHeap, NegativeRequestChangesNothing) {
  ASSERT_NE(boot_heap_alloc(16), nullptr);
  u64 cursor = boot_heap_cursor;
  EXPECT_EQ(boot_heap_alloc(-1), nullptr);
  EXPECT_EQ(boot_heap_cursor, cursor);
  EXPECT_EQ(boot_heap_live_count, 1);
  EXPECT_EQ(reinterpret_cast<u64>(boot_heap_alloc(8)), start() + 16);
}

// The request for 1 byte would fit after the first 100, yet it fails too. Failed requests are not
// counted, so freeing a alone reaches zero and rewinds the cursor.
TEST_F(BootHeap, AfterAFailureEverythingFailsUntilTheCountReachesZero) {
  void *a = boot_heap_alloc(100);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(boot_heap_alloc(0x10000), nullptr);
  EXPECT_EQ(boot_heap_alloc(1), nullptr);
  EXPECT_EQ(boot_heap_live_count, 1);
  boot_heap_free(a);
  EXPECT_EQ(boot_heap_cursor, boot_heap_start);
  EXPECT_EQ(reinterpret_cast<u64>(boot_heap_alloc(1)), start());
}

TEST_F(BootHeap, ExtraFreesDriveTheCountNegative) {
  void *a = boot_heap_alloc(8);
  boot_heap_free(a);
  boot_heap_free(a);
  EXPECT_EQ(boot_heap_live_count, -1);
  boot_heap_alloc(8);  // count back to 0 only through a free
  // The allocation took the count from -1 to 0, but only a free that lands on zero rewinds, so the
  // cursor stays advanced. The next allocation makes it 1 and the free of nullptr, counted like
  // any other, brings the rewind.
  u64 cursor = boot_heap_cursor;
  EXPECT_NE(cursor, boot_heap_start);
  boot_heap_alloc(8);
  boot_heap_free(nullptr);
  EXPECT_EQ(boot_heap_live_count, 0);
  EXPECT_EQ(boot_heap_cursor, boot_heap_start);
}

// The block is larger than the static area behind it, so only the pointer is checked and nothing
// may be written through it.
TEST_F(BootHeap, NoUpperBoundWhenTheEndIsZero) {
  boot_heap_end = 0;
  EXPECT_NE(boot_heap_alloc(0x20000), nullptr);
}

TEST(BootHeapUnset, NothingIsHandedOutBeforeTheBoundsAreSet) {
  boot_heap_reset();
  EXPECT_EQ(boot_heap_alloc(8), nullptr);
  EXPECT_EQ(boot_heap_live_count, 0);
  EXPECT_EQ(boot_heap_cursor, 0u);
}

}  // namespace
}  // namespace orvex
