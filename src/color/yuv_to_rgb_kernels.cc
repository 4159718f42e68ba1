#include "color/yuv_to_rgb_kernels.h"

namespace oxel {
namespace {

// Each level's table, by level.
const YUVToRGBKernels* (*const kLevelTables[kKernelLevelCount])() = {
    portableYUVToRGBKernels,
    avx2YUVToRGBKernels,
};

const YUVToRGBKernels* highestLevel() {
  const YUVToRGBKernels* chosen = nullptr;
  for (uint32_t l = 0; l < kKernelLevelCount; ++l) {
    const YUVToRGBKernels* kernels = yuvToRGBKernelsAt(static_cast<KernelLevel>(l));
    if (kernels) chosen = kernels;
  }
  return chosen;
}

}  // namespace

const YUVToRGBKernels* yuvToRGBKernelsAt(KernelLevel level) {
  const uint32_t l = static_cast<uint32_t>(level);
  if (l >= kKernelLevelCount || !kernelLevelRuns(level)) return nullptr;
  return kLevelTables[l]();
}

const YUVToRGBKernels& yuvToRGBKernels() {
  // The portable table always exists, so one is always chosen.
  static const YUVToRGBKernels* const chosen = highestLevel();
  return *chosen;
}

}  // namespace oxel
