#ifndef OXEL_TESTS_SUPPORT_ALLOC_FAILURE_H
#define OXEL_TESTS_SUPPORT_ALLOC_FAILURE_H

#include <functional>

#include "oxel/oxel.h"

namespace oxel::test {

// Runs op with its 1st, 2nd, 3rd ... allocation failing until a run makes no
// failing allocation. Each failing run must return OXEL_RESULT_OUT_OF_MEMORY
// and the final run OXEL_RESULT_OK; after every run the number of live
// oxelAlloc blocks must be back where it was (op releases what it created).
// Without allocation-failure injection in the build, op runs once and must
// succeed.
void expectCleanAllocationFailures(const std::function<oxelResult()>& op);

}  // namespace oxel::test

#endif
