#include <stddef.h>
#include <stdint.h>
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
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};
// Each block carries its size in front, so frees can be counted in bytes.
constexpr size_t kHeader = alignof(max_align_t) > sizeof(size_t) ? alignof(max_align_t) : sizeof(size_t);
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

int64_t liveBytes() { return gLiveBytes; }

void resetPeakBytes() { gPeakBytes = gLiveBytes.load(); }

int64_t peakBytes() { return gPeakBytes; }
}  // namespace oxel::testing
#else
namespace oxel::testing {
bool allocFailureInjectionAvailable() { return false; }
void failNthAllocation(uint64_t) {}
bool allocationFailed() { return false; }
uint64_t allocationCalls() { return 0; }
int64_t liveAllocations() { return 0; }
int64_t liveBytes() { return 0; }
void resetPeakBytes() {}
int64_t peakBytes() { return 0; }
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
#if defined(OXEL_ALLOC_FAILURE_INJECTION)
  if (size > SIZE_MAX - kHeader) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(malloc(size + kHeader));
  if (!block) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  ++gLiveBlocks;
  const int64_t live = gLiveBytes += static_cast<int64_t>(size);
  int64_t peak = gPeakBytes;
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
#else
  // malloc(0) may return null; hand out a one-byte block so that a null
  // result always means that memory ran out.
  return malloc(size ? size : 1);
#endif
}

OXEL_API void oxelFree(void* p) {
  if (!p) return;
#if defined(OXEL_ALLOC_FAILURE_INJECTION)
  using namespace oxel::testing;
  uint8_t* block = static_cast<uint8_t*>(p) - kHeader;
  --gLiveBlocks;
  gLiveBytes -= static_cast<int64_t>(*reinterpret_cast<size_t*>(block));
  free(block);
#else
  free(p);
#endif
}

}  // extern "C"
