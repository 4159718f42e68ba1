// The portable level: the row conversions as written, for the compiler's
// baseline instruction set.
#include "color/rgb_to_yuv_rows.h"

namespace oxel {
namespace {

constexpr RGBToYUVKernels kPortable = rgbToYUVRows(KernelLevel::kPortable);

}  // namespace

const RGBToYUVKernels* portableRGBToYUVKernels() { return &kPortable; }

}  // namespace oxel
