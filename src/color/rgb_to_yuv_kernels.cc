/*
 * Lists each level's table getter, then serves one level on request or the highest, resolved once
 * into a function-local static.
 */
#include "color/rgb_to_yuv_kernels.h"

namespace oxel {
namespace {

KernelTables<RGBToYUVKernels> kTables = {portableRGBToYUVKernels, avx2RGBToYUVKernels};

}  // namespace

const RGBToYUVKernels* rgbToYUVKernelsAt(KernelLevel level) {
  return kernelTableAt(kTables, level);
}

const RGBToYUVKernels& rgbToYUVKernels() {
  static const RGBToYUVKernels* const chosen = highestKernelTable(kTables);
  return *chosen;
}

}  // namespace oxel
