/*
 * Looks up kernel tables through one getter per level, either for a requested level or once for
 * the highest.
 */
#include "color/yuv_to_rgb_kernels.h"

namespace oxel {
namespace {

KernelTables<YUVToRGBKernels> kTables = {portableYUVToRGBKernels, avx2YUVToRGBKernels};

}  // namespace

const YUVToRGBKernels* yuvToRGBKernelsAt(KernelLevel level) {
  return kernelTableAt(kTables, level);
}

const YUVToRGBKernels& yuvToRGBKernels() {
  static const YUVToRGBKernels* const chosen = highestKernelTable(kTables);
  // A reference cannot report a missing table, so the search must have found one.
  return *chosen;
}

}  // namespace oxel
