#ifndef OXEL_CORE_PARALLEL_H
#define OXEL_CORE_PARALLEL_H

#include <stdint.h>

namespace oxel {

// The most threads runParallel uses; their records live on the stack.
constexpr uint32_t kMaxParallelThreads = 64;

// Runs task index 0 .. count-1 once each. worker (0 .. threads-1) tells which
// thread runs it, so that a task can use what belongs to its thread; no two
// tasks of one worker run at once. Returning false stops the handing out of
// further indices (those already started finish).
typedef bool (*ParallelTaskFunc)(void* context, uint32_t worker, uint32_t index);

// Runs count tasks on up to threads threads (at most kMaxParallelThreads and
// count), the calling thread being worker 0; indices are handed out in
// increasing order as threads become free. A thread that cannot be created
// leaves its share to those that were; with one thread none is created.
// Returns once every started task has finished.
void runParallel(uint32_t count, uint32_t threads, ParallelTaskFunc task, void* context);

}  // namespace oxel

#endif
