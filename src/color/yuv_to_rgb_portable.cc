// The portable level: the row loops as written, for the compiler's baseline
// instruction set.
#include "color/yuv_to_rgb_loops.h"

namespace oxel {
namespace {

constexpr YUVToRGBKernels kPortable = portableLoops(KernelLevel::kPortable);

}  // namespace

const YUVToRGBKernels* portableYUVToRGBKernels() { return &kPortable; }

}  // namespace oxel
