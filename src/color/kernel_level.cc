#include "color/kernel_level.h"

namespace oxel {
namespace {

struct Abilities {
  bool avx2;
};

Abilities askProcessor() {
  Abilities a = {};
#if defined(__x86_64__) && defined(__GNUC__)
  // Also checks that the system saves the wide registers.
  a.avx2 = __builtin_cpu_supports("avx2");
#endif
  return a;
}

}  // namespace

const char* kernelLevelName(KernelLevel level) {
  static const char* const kNames[kKernelLevelCount] = {"portable", "avx2"};
  const uint32_t l = static_cast<uint32_t>(level);
  return l < kKernelLevelCount ? kNames[l] : "unknown";
}

bool kernelLevelRuns(KernelLevel level) {
  static const Abilities abilities = askProcessor();
  switch (level) {
    case KernelLevel::kPortable:
      return true;
    case KernelLevel::kAvx2:
      return abilities.avx2;
  }
  return false;
}

}  // namespace oxel
