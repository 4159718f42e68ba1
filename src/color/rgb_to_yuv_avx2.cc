// The AVX2 level: the row conversions compiled for AVX2. AVX2 does not
// bring FMA, and the library builds with -ffp-contract=off, so every
// operation rounds as in the portable level.
#include "color/rgb_to_yuv_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "color/reformat.h"
#include "color/rgb_format.h"
#include "oxel/oxel.h"

#include "color/avx2_target_begin.h"

#include "color/rgb_to_yuv_rows.h"

#include "color/avx2_target_end.h"

namespace oxel {
namespace {

constexpr RGBToYUVKernels kAvx2 = rgbToYUVRows(KernelLevel::kAvx2);

}  // namespace

const RGBToYUVKernels* avx2RGBToYUVKernels() { return &kAvx2; }

}  // namespace oxel

#else

namespace oxel {

const RGBToYUVKernels* avx2RGBToYUVKernels() { return nullptr; }

}  // namespace oxel

#endif
