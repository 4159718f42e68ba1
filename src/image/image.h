#ifndef OXEL_IMAGE_IMAGE_H
#define OXEL_IMAGE_IMAGE_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Zero-fills a caller-held record and applies oxelImageCreate's defaults
// (full range, CICP 2/2/2). Nothing is allocated.
void oxelImageInitDefaults(oxelImage* image);

// Copies the description fields only: size, depth, format, range, chroma
// position, premultiplication, CICP, clli and the transforms.
void oxelImageCopyDescription(oxelImage* dst, const oxelImage* src);

// Copies the samples of the selected planes; both images must have them.
void oxelImageCopySamples(oxelImage* dst, const oxelImage* src, oxelPlanesFlags planes);

// True when width x height exceeds sizeLimit pixels, or a side exceeds a
// non-zero dimensionLimit. height must be non-zero.
bool oxelDimensionsTooLarge(uint32_t width, uint32_t height, uint32_t sizeLimit,
                            uint32_t dimensionLimit);

}  // namespace oxel

#endif
