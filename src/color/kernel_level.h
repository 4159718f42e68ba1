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

}  // namespace oxel

#endif
