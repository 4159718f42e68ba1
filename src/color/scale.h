#ifndef OXEL_COLOR_SCALE_H
#define OXEL_COLOR_SCALE_H

#include "oxel/oxel.h"

namespace oxel {

// oxelImageScale with explicit limits (sizeLimit in pixels, dimensionLimit 0
// for none); diag is not cleared.
oxelResult oxelImageScaleWithLimit(oxelImage* image, uint32_t dstWidth, uint32_t dstHeight,
                                   uint32_t sizeLimit, uint32_t dimensionLimit,
                                   oxelDiagnostics* diag);

}  // namespace oxel

#endif
