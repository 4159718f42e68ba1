#include "color/kernel_level.h"

namespace oxel {
namespace {

// Whether the processor runs each level, by level.
struct LevelSupport {
  bool runs[kKernelLevelCount];
};

LevelSupport askProcessor() {
  LevelSupport support = {{true, false}};
#if defined(__x86_64__) && defined(__GNUC__)
  // Also checks that the system saves the wide registers.
  support.runs[static_cast<uint32_t>(KernelLevel::kAvx2)] = __builtin_cpu_supports("avx2");
#endif
  return support;
}

}  // namespace

const char* kernelLevelName(KernelLevel level) {
  static const char* const kNames[kKernelLevelCount] = {"portable", "avx2"};
  const uint32_t l = static_cast<uint32_t>(level);
  return l < kKernelLevelCount ? kNames[l] : "unknown";
}

bool kernelLevelRuns(KernelLevel level) {
  static const LevelSupport support = askProcessor();
  const uint32_t l = static_cast<uint32_t>(level);
  return l < kKernelLevelCount && support.runs[l];
}

}  // namespace oxel
