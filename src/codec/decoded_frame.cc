#include "codec/decoded_frame.h"

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {
namespace {

// The image record reads one byte per sample up to depth 8 and two beyond,
// so a frame whose buffer width disagrees with its depth would be read past
// its rows; such a frame, or one without usable planes, is refused.
bool frameLayoutUsable(const oxelDecodedFrame* frame, int planeCount) {
  if (frame->width == 0 || frame->height == 0 || frame->depth == 0 || frame->depth > 16) return false;
  if (frame->wideSamples != (frame->depth > 8)) return false;
  for (int i = 0; i < planeCount; ++i)
    if (!frame->planes[i] || frame->rowBytes[i] <= 0 || frame->rowBytes[i] > INT32_MAX) return false;
  return true;
}

}  // namespace

oxelBool oxelDecodedFrameDescribeColor(const oxelDecodedFrame* frame, oxelImage* image) {
  if (frame->yuvFormat == OXEL_PIXEL_FORMAT_NONE) return 0;
  const int planeCount = frame->yuvFormat == OXEL_PIXEL_FORMAT_YUV400 ? 1 : 3;
  if (!frameLayoutUsable(frame, planeCount)) return 0;

  // A record being reshaped loses every plane, alpha included: none of them
  // fits the new picture.
  if (image->width != 0 && image->height != 0 &&
      (image->width != frame->width || image->height != frame->height || image->depth != frame->depth ||
       image->yuvFormat != frame->yuvFormat)) {
    oxelImageFreePlanes(image, OXEL_PLANES_ALL);
  }
  image->width = frame->width;
  image->height = frame->height;
  image->depth = frame->depth;
  image->yuvFormat = frame->yuvFormat;
  image->yuvRange = frame->limitedRange ? OXEL_RANGE_LIMITED : OXEL_RANGE_FULL;
  image->yuvChromaSamplePosition = static_cast<oxelChromaSamplePosition>(frame->chromaSamplePosition);
  image->colorPrimaries = static_cast<uint16_t>(frame->colorPrimaries);
  image->transferCharacteristics = static_cast<uint16_t>(frame->transferCharacteristics);
  image->matrixCoefficients = static_cast<uint16_t>(frame->matrixCoefficients);

  oxelImageFreePlanes(image, OXEL_PLANES_YUV);
  for (int i = 0; i < planeCount; ++i) {
    image->yuvPlanes[i] = frame->planes[i];
    image->yuvRowBytes[i] = static_cast<uint32_t>(frame->rowBytes[i]);
  }
  image->imageOwnsYUVPlanes = 0;
  return 1;
}

oxelBool oxelDecodedFrameDescribeAlpha(const oxelDecodedFrame* frame, oxelBool* isLimitedRangeAlpha,
                                       oxelImage* image) {
  if (!frameLayoutUsable(frame, 1)) return 0;
  if (image->width != 0 && image->height != 0 &&
      (image->width != frame->width || image->height != frame->height || image->depth != frame->depth)) {
    return 0;
  }
  image->width = frame->width;
  image->height = frame->height;
  image->depth = frame->depth;
  oxelImageFreePlanes(image, OXEL_PLANES_A);
  image->alphaPlane = frame->planes[0];
  image->alphaRowBytes = static_cast<uint32_t>(frame->rowBytes[0]);
  image->imageOwnsAlphaPlane = 0;
  if (isLimitedRangeAlpha) *isLimitedRangeAlpha = frame->limitedRange ? 1 : 0;
  return 1;
}

}  // namespace oxel
