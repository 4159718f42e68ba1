#include <gtest/gtest.h>

#include "core/alloc_failure.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// The harness every out-of-memory test relies on: exactly the armed call
// fails, and live blocks are counted.
TEST(AllocFailureInjection, FailsExactlyTheNthCall) {
  if (!testing::allocFailureInjectionAvailable()) GTEST_SKIP() << "built without injection";
  const int64_t live = testing::liveAllocations();
  testing::failNthAllocation(2);
  void* first = oxelAlloc(16);
  EXPECT_FALSE(testing::allocationFailed());
  void* second = oxelAlloc(16);
  EXPECT_TRUE(testing::allocationFailed());
  void* third = oxelAlloc(16);
  testing::failNthAllocation(0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(testing::liveAllocations(), live + 2);
  oxelFree(first);
  oxelFree(third);
  EXPECT_EQ(testing::liveAllocations(), live);
}

TEST(AllocFailureInjection, ZeroSizedBlocksAreReal) {
  // A null from oxelAlloc always means "out of memory", even for size 0.
  void* p = oxelAlloc(0);
  EXPECT_NE(p, nullptr);
  oxelFree(p);
}

}  // namespace
}  // namespace oxel
