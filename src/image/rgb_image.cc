#include <stdint.h>

#include "core/checked.h"
#include "image/alpha.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Formats are compared unsigned so that a negative value counts as one above
// the last format, like every other unknown value.
uint32_t formatValue(oxelRGBFormat format) { return static_cast<uint32_t>(format); }

// Depths whose maximum sample value the alpha arithmetic can form and divide
// by: 0 would divide by zero, anything above 16 overflows the samples (and
// from 32 on the shift itself).
bool alphaDepthSupported(uint32_t depth) { return depth >= 1 && depth <= 16; }

// Rows closer together than one row of pixels would overlap, and the last
// one would run past a buffer of height * rowBytes bytes.
bool rowsFitStride(const oxelRGBImage* rgb) {
  return uint64_t{rgb->width} * oxelRGBImagePixelSize(rgb) <= rgb->rowBytes;
}

}  // namespace
}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelBool oxelRGBFormatIsGray(oxelRGBFormat format) {
  const uint32_t f = formatValue(format);
  return f == OXEL_RGB_FORMAT_GRAY || f == OXEL_RGB_FORMAT_GRAYA || f == OXEL_RGB_FORMAT_AGRAY;
}

OXEL_API oxelBool oxelRGBFormatHasAlpha(oxelRGBFormat format) {
  const uint32_t f = formatValue(format);
  return f != OXEL_RGB_FORMAT_RGB && f != OXEL_RGB_FORMAT_BGR && f != OXEL_RGB_FORMAT_RGB_565 &&
         f != OXEL_RGB_FORMAT_GRAY;
}

OXEL_API uint32_t oxelRGBFormatChannelCount(oxelRGBFormat format) {
  switch (formatValue(format)) {
    case OXEL_RGB_FORMAT_RGB:
    case OXEL_RGB_FORMAT_BGR:
    case OXEL_RGB_FORMAT_RGB_565:
      return 3;
    case OXEL_RGB_FORMAT_GRAY:
      return 1;
    case OXEL_RGB_FORMAT_GRAYA:
    case OXEL_RGB_FORMAT_AGRAY:
      return 2;
    default:
      return 4;
  }
}

OXEL_API uint32_t oxelRGBImagePixelSize(const oxelRGBImage* rgb) {
  // One packed 16-bit value whatever the depth says.
  if (rgb->format == OXEL_RGB_FORMAT_RGB_565) return 2;
  const uint32_t channelBytes = rgb->depth > 8 ? 2 : 1;
  return oxelRGBFormatChannelCount(rgb->format) * channelBytes;
}

OXEL_API void oxelRGBImageSetDefaults(oxelRGBImage* rgb, const oxelImage* image) {
  rgb->width = image->width;
  rgb->height = image->height;
  rgb->depth = image->depth;
  rgb->format = OXEL_RGB_FORMAT_RGBA;
  rgb->chromaUpsampling = OXEL_CHROMA_UPSAMPLING_AUTO;
  rgb->chromaDownsampling = OXEL_CHROMA_DOWNSAMPLING_AUTO;
  rgb->avoidLibYUV = 0;
  rgb->ignoreAlpha = 0;
  rgb->alphaPremultiplied = 0;
  rgb->isFloat = 0;
  rgb->maxThreads = 1;
  rgb->pixels = nullptr;
  rgb->rowBytes = 0;
}

OXEL_API oxelResult oxelRGBImageAllocatePixels(oxelRGBImage* rgb) {
  oxelRGBImageFreePixels(rgb);
  uint32_t rowBytes;
  if (!checkedMul(oxelRGBImagePixelSize(rgb), rgb->width, &rowBytes))
    return OXEL_RESULT_INVALID_ARGUMENT;
  // The whole buffer must fit a signed 32-bit size; an empty row allows no
  // rows at all.
  const uint32_t maxHeight = rowBytes == 0 ? 0 : 2147483647u / rowBytes;
  if (rgb->height > maxHeight) return OXEL_RESULT_INVALID_ARGUMENT;
  auto* pixels = static_cast<uint8_t*>(oxelAlloc(size_t{rowBytes} * rgb->height));
  if (!pixels) return OXEL_RESULT_OUT_OF_MEMORY;
  rgb->pixels = pixels;
  rgb->rowBytes = rowBytes;
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelRGBImageFreePixels(oxelRGBImage* rgb) {
  oxelFree(rgb->pixels);
  rgb->pixels = nullptr;
  rgb->rowBytes = 0;
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelRGBImagePremultiplyAlpha(oxelRGBImage* rgb) {
  if (!rgb->pixels || rgb->rowBytes == 0) return OXEL_RESULT_REFORMAT_FAILED;
  if (!oxelRGBFormatHasAlpha(rgb->format)) return OXEL_RESULT_INVALID_ARGUMENT;
  if (!alphaDepthSupported(rgb->depth)) return OXEL_RESULT_UNSUPPORTED_DEPTH;
  if (!rowsFitStride(rgb)) return OXEL_RESULT_REFORMAT_FAILED;
  premultiplyAlphaRows(rgb);
  return OXEL_RESULT_OK;
}

OXEL_API oxelResult oxelRGBImageUnpremultiplyAlpha(oxelRGBImage* rgb) {
  if (!rgb->pixels || rgb->rowBytes == 0 || !oxelRGBFormatHasAlpha(rgb->format))
    return OXEL_RESULT_REFORMAT_FAILED;
  if (!alphaDepthSupported(rgb->depth)) return OXEL_RESULT_UNSUPPORTED_DEPTH;
  if (!rowsFitStride(rgb)) return OXEL_RESULT_REFORMAT_FAILED;
  unpremultiplyAlphaRows(rgb);
  return OXEL_RESULT_OK;
}

}  // extern "C"
