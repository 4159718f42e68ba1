#include "support/alloc_failure.h"

#include <gtest/gtest.h>

#include "core/alloc_failure.h"

namespace oxel::test {

void expectCleanAllocationFailures(const std::function<oxelResult()>& op) {
  // Without the injection only the successful run can be made; it still
  // leaves what the caller checks afterwards.
  if (!testing::allocFailureInjectionAvailable()) {
    const oxelResult result = op();
    EXPECT_EQ(result, OXEL_RESULT_OK) << oxelResultToString(result);
    return;
  }
  // A bound keeps a runaway loop from hanging the suite.
  for (uint64_t n = 1; n < 100000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    const int64_t liveBefore = testing::liveAllocations();
    testing::failNthAllocation(n);
    const oxelResult result = op();
    const bool failed = testing::allocationFailed();
    testing::failNthAllocation(0);
    EXPECT_EQ(testing::liveAllocations(), liveBefore) << "leak after a failed allocation";
    if (!failed) {
      EXPECT_EQ(result, OXEL_RESULT_OK) << oxelResultToString(result);
      EXPECT_GT(n, 1u) << "the operation allocates nothing";
      return;
    }
    EXPECT_EQ(result, OXEL_RESULT_OUT_OF_MEMORY) << oxelResultToString(result);
    if (::testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "the operation never ran to completion";
}

}  // namespace oxel::test
