#ifndef OXEL_IMAGE_CROP_H
#define OXEL_IMAGE_CROP_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// True when rect is non-empty and lies inside a width x height image;
// otherwise false with a "[Strict] ..." message in diag (not cleared).
bool oxelCropRectIsValid(const oxelCropRect* rect, uint32_t imageW, uint32_t imageH,
                         oxelDiagnostics* diag);

}  // namespace oxel

#endif
