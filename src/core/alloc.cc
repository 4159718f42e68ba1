#include <stdlib.h>

#include <atomic>

#include "core/alloc_failure.h"
#include "oxel/oxel.h"

#if defined(OXEL_ALLOC_FAILURE_INJECTION)
namespace oxel::testing {
namespace {
// Test-only bookkeeping; compiled out of release builds, so the library keeps
// no global state there.
std::atomic<uint64_t> gCallCount{0};
std::atomic<uint64_t> gFailAt{0};
std::atomic<bool> gFailed{false};
std::atomic<int64_t> gLiveBlocks{0};
}  // namespace

bool allocFailureInjectionAvailable() { return true; }

void failNthAllocation(uint64_t n) {
  gCallCount = 0;
  gFailed = false;
  gFailAt = n;
}

bool allocationFailed() { return gFailed; }

uint64_t allocationCalls() { return gCallCount; }

int64_t liveAllocations() { return gLiveBlocks; }
}  // namespace oxel::testing
#else
namespace oxel::testing {
bool allocFailureInjectionAvailable() { return false; }
void failNthAllocation(uint64_t) {}
bool allocationFailed() { return false; }
uint64_t allocationCalls() { return 0; }
int64_t liveAllocations() { return 0; }
}  // namespace oxel::testing
#endif

extern "C" {

OXEL_API void* oxelAlloc(size_t size) {
#if defined(OXEL_ALLOC_FAILURE_INJECTION)
  using namespace oxel::testing;
  const uint64_t call = ++gCallCount;
  const uint64_t failAt = gFailAt;
  if (failAt != 0 && call == failAt) {
    gFailed = true;
    return nullptr;
  }
#endif
  // malloc(0) may return null; hand out a one-byte block so that a null
  // result always means that memory ran out.
  void* p = malloc(size ? size : 1);
#if defined(OXEL_ALLOC_FAILURE_INJECTION)
  if (p) ++oxel::testing::gLiveBlocks;
#endif
  return p;
}

OXEL_API void oxelFree(void* p) {
  if (!p) return;
#if defined(OXEL_ALLOC_FAILURE_INJECTION)
  --oxel::testing::gLiveBlocks;
#endif
  free(p);
}

}  // extern "C"
