/* The crop of the coded pixels that a file's clean aperture ('clap') asks
 * for, and its scaling, as the tool, the Python package and the gdk-pixbuf
 * loader all show it: the library's exact crop, or, where an edge falls between pixels
 * (which the library refuses), that edge rounded half up to the next
 * pixel, so all three show the same picture. Plain C, header only, for C
 * and C++ callers over the public API. */
#ifndef OXEL_APPS_SHARED_SHOWN_CROP_H
#define OXEL_APPS_SHARED_SHOWN_CROP_H

#include <stdint.h>

#include "oxel/oxel.h"

static inline int64_t oxelShownCropFloorDivide(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d != 0 && ((n < 0) != (d < 0))) ? q - 1 : q;
}

/* Left (top) edge and length of a centred aperture along one axis,
 * size / 2 + offset - aperture / 2; *rounded is set when the edge was
 * rounded. 0 when the aperture is not a whole number of pixels inside. */
static inline int oxelShownCropEdge(uint32_t size, uint32_t apertureN, uint32_t apertureD, uint32_t offN,
                                    uint32_t offD, uint32_t* edge, uint32_t* length, int* rounded) {
  const int64_t offset = (int32_t)offN;
  const int64_t offsetD = (int32_t)offD;
  if (offsetD < 1 || apertureD == 0 || apertureN % apertureD != 0) return 0;
  const int64_t aperture = apertureN / apertureD;
  /* over the common denominator 2 * offD */
  const int64_t num = (int64_t)size * offsetD + 2 * offset - aperture * offsetD;
  const int64_t den = 2 * offsetD;
  const int64_t e = oxelShownCropFloorDivide(2 * num + den, 2 * den);
  if (aperture == 0 || e < 0 || e + aperture > size) return 0;
  if (num % den != 0) *rounded = 1;
  *edge = (uint32_t)e;
  *length = (uint32_t)aperture;
  return 1;
}

/* 1 with *rect set (and *rounded when an edge was rounded); 0 when the
 * aperture is no crop of width x height, with the library's reason in diag. */
static inline int oxelShownCrop(const oxelCleanApertureBox* clap, uint32_t width, uint32_t height, oxelCropRect* rect,
                                int* rounded, oxelDiagnostics* diag) {
  *rounded = 0;
  if (oxelCropRectFromCleanApertureBox(rect, clap, width, height, diag)) return 1;
  int r = 0;
  if (!oxelShownCropEdge(width, clap->widthN, clap->widthD, clap->horizOffN, clap->horizOffD, &rect->x, &rect->width,
                         &r) ||
      !oxelShownCropEdge(height, clap->heightN, clap->heightD, clap->vertOffN, clap->vertOffD, &rect->y,
                         &rect->height, &r))
    return 0;
  *rounded = r;
  return 1;
}

/* v * to / from, rounded half up. */
static inline uint32_t oxelShownCropScaleLength(uint32_t v, uint32_t to, uint32_t from) {
  return (uint32_t)(((uint64_t)v * to + from / 2) / from);
}

/* To show crop (of a width x height picture) at cropWidth x cropHeight, the
 * whole picture is scaled by the same factors: its new size, and where the
 * crop then lies (grown where rounding would cut it off). */
static inline void oxelShownCropScale(uint32_t width, uint32_t height, const oxelCropRect* crop, uint32_t cropWidth,
                                      uint32_t cropHeight, uint32_t* scaledWidth, uint32_t* scaledHeight,
                                      oxelCropRect* scaledCrop) {
  scaledCrop->x = oxelShownCropScaleLength(crop->x, cropWidth, crop->width);
  scaledCrop->y = oxelShownCropScaleLength(crop->y, cropHeight, crop->height);
  scaledCrop->width = cropWidth;
  scaledCrop->height = cropHeight;
  *scaledWidth = oxelShownCropScaleLength(width, cropWidth, crop->width);
  *scaledHeight = oxelShownCropScaleLength(height, cropHeight, crop->height);
  if (scaledCrop->x + cropWidth > *scaledWidth) *scaledWidth = scaledCrop->x + cropWidth;
  if (scaledCrop->y + cropHeight > *scaledHeight) *scaledHeight = scaledCrop->y + cropHeight;
}

#endif
