#include "color/scale.h"

#include <libyuv/scale.h>
#include <stdint.h>

#include "core/diag.h"
#include "image/image.h"

namespace oxel {
namespace {

// The largest source width and height handed to libyuv's scalers.
constexpr uint32_t kLibYUVMaxSourceSide = 16384;

// The planes an image had before scaling. They are released when this goes
// out of scope, on success and failure alike, and only if the image owned
// them: borrowed planes (a view, a codec's output) are never freed here.
class DetachedPlanes {
 public:
  explicit DetachedPlanes(oxelImage* image) {
    for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_V; ++c) {
      yuvPlanes[c] = image->yuvPlanes[c];
      yuvRowBytes[c] = image->yuvRowBytes[c];
      image->yuvPlanes[c] = nullptr;
      image->yuvRowBytes[c] = 0;
    }
    ownsYUVPlanes = image->imageOwnsYUVPlanes != 0;
    image->imageOwnsYUVPlanes = 0;
    alphaPlane = image->alphaPlane;
    alphaRowBytes = image->alphaRowBytes;
    ownsAlphaPlane = image->imageOwnsAlphaPlane != 0;
    image->alphaPlane = nullptr;
    image->alphaRowBytes = 0;
    image->imageOwnsAlphaPlane = 0;
  }
  ~DetachedPlanes() {
    // Every owned plane goes, even a chroma plane left without its Y plane.
    if (ownsYUVPlanes) {
      for (uint8_t* plane : yuvPlanes) oxelFree(plane);
    }
    if (ownsAlphaPlane) oxelFree(alphaPlane);
  }
  DetachedPlanes(const DetachedPlanes&) = delete;
  DetachedPlanes& operator=(const DetachedPlanes&) = delete;

  uint8_t* yuvPlanes[3];
  uint32_t yuvRowBytes[3];
  bool ownsYUVPlanes;
  uint8_t* alphaPlane;
  uint32_t alphaRowBytes;
  bool ownsAlphaPlane;
};

// Sizes fit int: sources are at most kLibYUVMaxSourceSide wide and high, and
// every destination plane was just allocated, which keeps its byte size
// below 2^31. Source strides are checked before anything changes.
void scalePlane(const uint8_t* src, uint32_t srcRowBytes, uint32_t srcWidth, uint32_t srcHeight,
                uint8_t* dst, uint32_t dstRowBytes, uint32_t dstWidth, uint32_t dstHeight,
                uint32_t depth) {
  if (depth <= 8) {
    libyuv::ScalePlane(src, static_cast<int>(srcRowBytes), static_cast<int>(srcWidth),
                       static_cast<int>(srcHeight), dst, static_cast<int>(dstRowBytes),
                       static_cast<int>(dstWidth), static_cast<int>(dstHeight), libyuv::kFilterBox);
    return;
  }
  // libyuv takes 16-bit strides in samples, not bytes.
  const uint16_t* src16 = reinterpret_cast<const uint16_t*>(src);
  uint16_t* dst16 = reinterpret_cast<uint16_t*>(dst);
  const int srcStride = static_cast<int>(srcRowBytes / 2);
  const int dstStride = static_cast<int>(dstRowBytes / 2);
  // The _12 variant's upsampling kernels compute in 16 bits and wrap for
  // samples above 4095, so deeper samples take the general 16-bit scaler.
  if (depth <= 12) {
    libyuv::ScalePlane_12(src16, srcStride, static_cast<int>(srcWidth), static_cast<int>(srcHeight),
                          dst16, dstStride, static_cast<int>(dstWidth), static_cast<int>(dstHeight),
                          libyuv::kFilterBox);
  } else {
    libyuv::ScalePlane_16(src16, srcStride, static_cast<int>(srcWidth), static_cast<int>(srcHeight),
                          dst16, dstStride, static_cast<int>(dstWidth), static_cast<int>(dstHeight),
                          libyuv::kFilterBox);
  }
}

bool strideFitsInt(uint32_t rowBytes) { return rowBytes <= INT32_MAX; }

// False for a record whose planes libyuv could not be pointed at safely:
// planes of an empty image, a Y plane without the chroma planes its format
// has (or without any format, which would leave nothing to scale into), or a
// stride beyond int.
bool planesAreScalable(const oxelImage* image) {
  const bool hasPlanes = image->yuvPlanes[OXEL_CHANNEL_Y] || image->alphaPlane;
  if (hasPlanes && (image->width == 0 || image->height == 0)) return false;
  if (image->yuvPlanes[OXEL_CHANNEL_Y]) {
    if (image->yuvFormat == OXEL_PIXEL_FORMAT_NONE) return false;
    if (!strideFitsInt(image->yuvRowBytes[OXEL_CHANNEL_Y])) return false;
    if (image->yuvFormat != OXEL_PIXEL_FORMAT_YUV400) {
      for (int c = OXEL_CHANNEL_U; c <= OXEL_CHANNEL_V; ++c) {
        if (!image->yuvPlanes[c] || !strideFitsInt(image->yuvRowBytes[c])) return false;
      }
    }
  }
  return !image->alphaPlane || strideFitsInt(image->alphaRowBytes);
}

}  // namespace

oxelResult oxelImageScaleWithLimit(oxelImage* image, uint32_t dstWidth, uint32_t dstHeight,
                                   uint32_t sizeLimit, uint32_t dimensionLimit,
                                   oxelDiagnostics* diag) {
  if (image->width == dstWidth && image->height == dstHeight) return OXEL_RESULT_OK;
  if (dstWidth == 0 || dstHeight == 0) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                "oxelImageScaleWithLimit requested invalid dst dimensions [%ux%u]", dstWidth,
                dstHeight);
  }
  if (oxelDimensionsTooLarge(dstWidth, dstHeight, sizeLimit, dimensionLimit)) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED,
                "oxelImageScaleWithLimit requested dst dimensions that are too large [%ux%u]",
                dstWidth, dstHeight);
  }
  if (!planesAreScalable(image)) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                "oxelImageScaleWithLimit requested scaling of inconsistent planes");
  }

  const uint32_t oldWidth = image->width;
  const uint32_t oldHeight = image->height;
  const uint32_t oldUVWidth = oxelImagePlaneWidth(image, OXEL_CHANNEL_U);
  const uint32_t oldUVHeight = oxelImagePlaneHeight(image, OXEL_CHANNEL_U);
  const DetachedPlanes old(image);
  image->width = dstWidth;
  image->height = dstHeight;

  const bool hadYUV = old.yuvPlanes[OXEL_CHANNEL_Y] != nullptr;
  const bool hadAlpha = old.alphaPlane != nullptr;
  if (!hadYUV && !hadAlpha) return OXEL_RESULT_OK;

  if (oldWidth > kLibYUVMaxSourceSide) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED,
                "oxelImageScaleWithLimit requested invalid width scale for libyuv [%u -> %u]",
                oldWidth, dstWidth);
  }
  if (oldHeight > kLibYUVMaxSourceSide) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED,
                "oxelImageScaleWithLimit requested invalid height scale for libyuv [%u -> %u]",
                oldHeight, dstHeight);
  }

  const uint32_t depth = image->depth;
  if (hadYUV) {
    const oxelResult result = oxelImageAllocatePlanes(image, OXEL_PLANES_YUV);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Allocation of YUV planes failed: %s",
                  oxelResultToString(result));
    }
    scalePlane(old.yuvPlanes[OXEL_CHANNEL_Y], old.yuvRowBytes[OXEL_CHANNEL_Y], oldWidth, oldHeight,
               image->yuvPlanes[OXEL_CHANNEL_Y], image->yuvRowBytes[OXEL_CHANNEL_Y], dstWidth,
               dstHeight, depth);
    // A monochrome image has no chroma to scale, whatever its U and V
    // pointers held.
    if (image->yuvFormat != OXEL_PIXEL_FORMAT_YUV400) {
      for (int c = OXEL_CHANNEL_U; c <= OXEL_CHANNEL_V; ++c) {
        scalePlane(old.yuvPlanes[c], old.yuvRowBytes[c], oldUVWidth, oldUVHeight,
                   image->yuvPlanes[c], image->yuvRowBytes[c], oxelImagePlaneWidth(image, c),
                   oxelImagePlaneHeight(image, c), depth);
      }
    }
  }
  if (hadAlpha) {
    const oxelResult result = oxelImageAllocatePlanes(image, OXEL_PLANES_A);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Allocation of alpha plane failed: %s",
                  oxelResultToString(result));
    }
    scalePlane(old.alphaPlane, old.alphaRowBytes, oldWidth, oldHeight, image->alphaPlane,
               image->alphaRowBytes, dstWidth, dstHeight, depth);
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel

extern "C" OXEL_API oxelResult oxelImageScale(oxelImage* image, uint32_t dstWidth,
                                              uint32_t dstHeight, oxelDiagnostics* diag) {
  oxel::clearDiag(diag);
  if (!image) return oxel::fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "NULL input image");
  return oxel::oxelImageScaleWithLimit(image, dstWidth, dstHeight, 268435456, 32768, diag);
}
