#ifndef OXEL_COLOR_KERNEL_LEVEL_H
#define OXEL_COLOR_KERNEL_LEVEL_H

#include <stdint.h>

namespace oxel {

// The instruction sets the colour kernels are built for, lowest first; each
// level's kernels are a table of its own.
enum class KernelLevel : uint32_t { kPortable = 0, kAvx2 = 1 };
constexpr uint32_t kKernelLevelCount = 2;

// "portable", "avx2": labels for tests and benchmarks.
const char* kernelLevelName(KernelLevel level);

// Whether this processor runs code of the level (the portable one always).
// The processor is asked once; thread-safe.
bool kernelLevelRuns(KernelLevel level);

// Where each level's table of a family of kernels comes from: one function
// per level, returning null where the build has none.
template <typename Table>
using KernelTables = const Table* (*const[kKernelLevelCount])();

// The table of one level; null where the build or the processor lacks it.
template <typename Table>
const Table* kernelTableAt(const KernelTables<Table>& tables, KernelLevel level) {
  const uint32_t l = static_cast<uint32_t>(level);
  if (l >= kKernelLevelCount || !kernelLevelRuns(level)) return nullptr;
  return tables[l]();
}

// The table of the highest level this processor runs; the portable level
// always has one.
template <typename Table>
const Table* highestKernelTable(const KernelTables<Table>& tables) {
  const Table* chosen = nullptr;
  for (uint32_t l = 0; l < kKernelLevelCount; ++l) {
    const Table* table = kernelTableAt(tables, static_cast<KernelLevel>(l));
    if (table) chosen = table;
  }
  return chosen;
}

}  // namespace oxel

#endif
