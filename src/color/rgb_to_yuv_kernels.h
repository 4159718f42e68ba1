#ifndef OXEL_COLOR_RGB_TO_YUV_KERNELS_H
#define OXEL_COLOR_RGB_TO_YUV_KERNELS_H

// The RGB to YUV conversions of the colour formats, one table per
// instruction set level. Every level's entry gives exactly the portable
// entry's output.
#include <stdint.h>

#include "color/kernel_level.h"
#include "color/reformat.h"
#include "color/rgb_format.h"
#include "oxel/oxel.h"

namespace oxel {

// Converts every pixel of rgb into the image's planes (chroma averaged over
// the pixels each subsampled sample covers), adjusting colour for a
// difference in alpha premultiplication as adjust says; the alpha plane is
// left to the caller. The image's planes are allocated and state prepared
// for the pair.
using RGBToYUVRowsFn = void (*)(oxelImage* image, const oxelRGBImage* rgb,
                                const oxelReformatState& state, oxelAlphaMultiplyMode adjust);

struct RGBToYUVKernels {
  KernelLevel level;
  // By RGB channel size, sample size (1 or 2 bytes each) and format; null
  // for RGB 565 and the gray formats.
  RGBToYUVRowsFn rows[2][2][kRGBFormatCount];
};

// The table of the highest level this processor runs, chosen on first use
// (thread-safe) and kept.
const RGBToYUVKernels& rgbToYUVKernels();

// The table of one level; null where the build or the processor lacks it.
// For tests and benchmarks, which compare and time the levels.
const RGBToYUVKernels* rgbToYUVKernelsAt(KernelLevel level);

// Each level's own table, from its own file; null where the build has none.
const RGBToYUVKernels* portableRGBToYUVKernels();
const RGBToYUVKernels* avx2RGBToYUVKernels();

// oxelImageRGBToYUV, for an image and a record that are not null, with the
// given kernels. For tests and benchmarks.
oxelResult oxelRGBToYUVWithKernels(oxelImage* image, const oxelRGBImage* rgb,
                                   const RGBToYUVKernels& kernels);

}  // namespace oxel

#endif
