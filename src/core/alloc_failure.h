#ifndef OXEL_CORE_ALLOC_FAILURE_H
#define OXEL_CORE_ALLOC_FAILURE_H

#include <stdint.h>

// Allocation-failure injection for tests. Only a build with
// OXEL_ALLOC_FAILURE_INJECTION defined acts on these; elsewhere they are
// no-ops and allocFailureInjectionAvailable() is false. Not exported.
namespace oxel::testing {

bool allocFailureInjectionAvailable();

// Restarts the call count; the n-th oxelAlloc call from now returns null
// (n = 0: no call fails).
void failNthAllocation(uint64_t n);

// True once the armed failure has been handed out.
bool allocationFailed();

// oxelAlloc calls since the last failNthAllocation.
uint64_t allocationCalls();

// Blocks handed out by oxelAlloc and not yet passed to oxelFree.
int64_t liveAllocations();

// Bytes in live oxelAlloc blocks, and the most there were since
// resetPeakBytes(): what an operation needed at its worst.
int64_t liveBytes();
void resetPeakBytes();
int64_t peakBytes();

}  // namespace oxel::testing

#endif
