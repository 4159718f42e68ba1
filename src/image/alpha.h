#ifndef OXEL_IMAGE_ALPHA_H
#define OXEL_IMAGE_ALPHA_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// One alpha channel on each side of a transfer. Sample (x, y) of a side is at
// plane + y * rowBytes + offsetBytes + x * pixelBytes: one byte when that
// side's depth is at most 8, else a uint16_t in machine byte order. Depths
// are 1 to 16.
struct oxelAlphaParams {
  uint32_t width;
  uint32_t height;

  uint32_t srcDepth;
  const uint8_t* srcPlane;
  uint32_t srcRowBytes;
  uint32_t srcOffsetBytes;
  uint32_t srcPixelBytes;

  uint32_t dstDepth;
  uint8_t* dstPlane;
  uint32_t dstRowBytes;
  uint32_t dstOffsetBytes;
  uint32_t dstPixelBytes;
};

// Writes the opaque value into every destination sample: 255 for byte
// samples, (1 << dstDepth) - 1 for 16-bit ones. The source is not read.
void oxelFillAlpha(const oxelAlphaParams* params);

// Copies every source sample into the destination, rescaled to dstDepth
// (rounded to nearest and clamped) when the depths differ.
void oxelReformatAlpha(const oxelAlphaParams* params);

// The portable in-place loops over width x height pixels of an alpha format
// (two or four channels). The caller has checked the buffer: pixels set,
// depth 1 to 16, rows at least width * pixel size bytes apart.
void premultiplyAlphaRows(oxelRGBImage* rgb);
void unpremultiplyAlphaRows(oxelRGBImage* rgb);

}  // namespace oxel

#endif
