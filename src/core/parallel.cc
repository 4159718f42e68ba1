/*
 * Spreads numbered tasks over pthreads. The calling thread and its helpers run the same loop,
 * drawing indices from one shared counter until it reaches count or a task returns false. The run
 * and worker records live on the caller's stack, so the helpers must be joined before runParallel
 * returns.
 */
#include "core/parallel.h"

#include <pthread.h>

#include <atomic>

namespace oxel {
namespace {

struct ParallelRun {
  ParallelTaskFunc task;
  void* context;
  uint32_t count;
  std::atomic<uint32_t> next{0};
  std::atomic<bool> stopped{false};
};

struct ParallelWorker {
  ParallelRun* run;
  uint32_t id;
  pthread_t thread;
};

void work(ParallelRun* run, uint32_t worker) {
  while (!run->stopped.load(std::memory_order_acquire)) {
    // The atomic increment alone keeps two workers from getting the same index, so relaxed order
    // is enough.
    const uint32_t index = run->next.fetch_add(1, std::memory_order_relaxed);
    if (index >= run->count) return;
    if (!run->task(run->context, worker, index)) run->stopped.store(true, std::memory_order_release);
  }
}

void* workerMain(void* arg) {
  ParallelWorker* worker = static_cast<ParallelWorker*>(arg);
  work(worker->run, worker->id);
  return nullptr;
}

}  // namespace

void runParallel(uint32_t count, uint32_t threads, ParallelTaskFunc task, void* context) {
  if (threads > count) threads = count;
  if (threads > kMaxParallelThreads) threads = kMaxParallelThreads;
  ParallelRun run;
  run.task = task;
  run.context = context;
  run.count = count;
  ParallelWorker workers[kMaxParallelThreads];
  uint32_t started = 0;
  // The caller is worker 0, so threads = 4 starts ids 1 to 3. With count 0 none start, and the
  // caller's first index, 0, already ends its loop.
  for (uint32_t k = 1; k < threads; ++k) {
    workers[started].run = &run;
    workers[started].id = k;
    if (pthread_create(&workers[started].thread, nullptr, workerMain, &workers[started]) != 0) break;
    ++started;
  }
  work(&run, 0);
  // A thread that cannot be joined has ended or never will; either way there
  // is nothing more to wait for.
  for (uint32_t k = 0; k < started; ++k) pthread_join(workers[k].thread, nullptr);
}

}  // namespace oxel
