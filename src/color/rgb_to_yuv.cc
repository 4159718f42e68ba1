/*
 * Converts an RGB buffer into an image's planes. After the pair is checked and planes are
 * allocated, gray buffers go through the per-pixel loops here, while colour buffers go to the
 * kernel table's row function for their channel size, sample size and format. One prepared
 * oxelReformatState feeds each of these steps. Alpha is written last, in its own pass, because the
 * row functions leave that plane to their caller.
 */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "color/reformat.h"
#include "color/rgb_to_yuv_kernels.h"
#include "color/rgb_to_yuv_rows.h"
#include "image/alpha.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// x counts samples, not bytes. Widening to size_t before multiplying keeps the offset from
// wrapping at 32 bits where size_t is larger.
template <typename Sample>
void storePlaneSample(uint8_t* plane, uint32_t rowBytes, uint32_t x, uint32_t y, uint32_t value) {
  storeSample<Sample>(plane + size_t{y} * rowBytes + size_t{x} * sizeof(Sample), value);
}

// Gray buffers carry luma codes: the value goes into Y as it is (adjusted
// only for alpha premultiplication), without range or depth conversion, and
// chroma is neutral.
template <typename RGBSample, typename YUVSample>
void convertGrayRows(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                     oxelAlphaMultiplyMode adjust) {
  const float maxCode = static_cast<float>(s.yuvMaxChannel);
  const float rgbMax = static_cast<float>(s.rgbMaxChannel);
  for (uint32_t y = 0; y < image->height; ++y) {
    for (uint32_t x = 0; x < image->width; ++x) {
      const uint8_t* p = rgb->pixels + size_t{y} * rgb->rowBytes + size_t{x} * s.rgbPixelBytes;
      float g = loadChannel<RGBSample>(p + s.rgbOffsetBytesGray);
      if (adjust != OXEL_ALPHA_MULTIPLY_MODE_NO_OP) {
        const float a = loadChannel<RGBSample>(p + s.rgbOffsetBytesA) / s.rgbMaxChannelF;
        // Handled before the division below, which would otherwise divide by zero.
        if (a <= 0.0f) {
          g = 0.0f;
        } else if (a < 1.0f) {
          if (adjust == OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY) {
            g *= a;
          } else {
            // Colour above its alpha would exceed the channel maximum, hence the cap: at depth 8,
            // g = 100 with alpha 51 (a = 0.2) gives 500, stored as 255.
            const float v = g / a;
            g = v < rgbMax ? v : rgbMax;
          }
        }
      }
      // Codes are clamped, not rescaled: a 10-bit gray of 700 saturates at 255 in an 8-bit image,
      // and an 8-bit 200 stays 200 in a 10-bit one.
      const uint32_t code = static_cast<uint32_t>(floorf(clampF(g, 0.0f, maxCode) + 0.5f));
      storePlaneSample<YUVSample>(image->yuvPlanes[OXEL_CHANNEL_Y], image->yuvRowBytes[OXEL_CHANNEL_Y], x, y, code);
    }
  }
  // The middle code: 128 at depth 8, 512 at depth 10.
  const uint32_t neutral = 1u << (image->depth - 1);
  // Rounds up so that an odd last luma row keeps its chroma: 5 rows with shift 1 give 3.
  const uint32_t chromaRows = (image->height + s.formatInfo.chromaShiftY) >> s.formatInfo.chromaShiftY;
  for (int c = OXEL_CHANNEL_U; c <= OXEL_CHANNEL_V; ++c) {
    uint8_t* plane = image->yuvPlanes[c];
    if (!plane) continue;
    const uint32_t rowBytes = image->yuvRowBytes[c];
    // Covers the whole stride, padding included, so no chroma width is needed.
    const uint32_t samplesPerRow = rowBytes / sizeof(YUVSample);
    for (uint32_t y = 0; y < chromaRows; ++y)
      for (uint32_t x = 0; x < samplesPerRow; ++x) storePlaneSample<YUVSample>(plane, rowBytes, x, y, neutral);
  }
}

// Turns the run-time byte sizes into template arguments; each size is 1 or 2, so the else branches
// mean 2.
void convertGray(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s, oxelAlphaMultiplyMode adjust) {
  if (s.rgbChannelBytes == 1) {
    if (s.yuvChannelBytes == 1) {
      convertGrayRows<uint8_t, uint8_t>(image, rgb, s, adjust);
    } else {
      convertGrayRows<uint8_t, uint16_t>(image, rgb, s, adjust);
    }
  } else if (s.yuvChannelBytes == 1) {
    convertGrayRows<uint16_t, uint8_t>(image, rgb, s, adjust);
  } else {
    convertGrayRows<uint16_t, uint16_t>(image, rgb, s, adjust);
  }
}

void writeAlphaPlane(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                     bool rgbAlphaUsed) {
  oxelAlphaParams p = {};
  p.width = image->width;
  p.height = image->height;
  p.dstDepth = image->depth;
  p.dstPlane = image->alphaPlane;
  p.dstRowBytes = image->alphaRowBytes;
  p.dstOffsetBytes = 0;
  p.dstPixelBytes = s.yuvChannelBytes;
  // The source is interleaved, so it steps by whole pixels from the alpha offset, while the
  // destination steps by single samples. Without usable alpha the source fields stay zero.
  if (rgbAlphaUsed) {
    p.srcDepth = rgb->depth;
    p.srcPlane = rgb->pixels;
    p.srcRowBytes = rgb->rowBytes;
    p.srcOffsetBytes = s.rgbOffsetBytesA;
    p.srcPixelBytes = s.rgbPixelBytes;
    oxelReformatAlpha(&p);
  } else {
    oxelFillAlpha(&p);
  }
}

// The buffer must hold the image's rows: every pixel of it is read. The
// buffer it describes must also have a size that fits 32 bits, so that
// offsets into it cannot wrap where size_t has 32 bits.
bool rgbBufferCoversImage(const oxelImage* image, const oxelRGBImage* rgb,
                          const oxelReformatState& s) {
  if (rgb->width < image->width || rgb->height < image->height) return false;
  const uint64_t pixelBytes = s.rgbPixelBytes;
  // The products are formed in 64 bits because 32 could wrap: 131072 row bytes times 32768 rows is
  // 2^32, which would become 0 and pass. A row has to hold only the image's width, which may be
  // less than the buffer's.
  return uint64_t{image->width} * pixelBytes <= rgb->rowBytes &&
         uint64_t{rgb->width} * pixelBytes <= UINT32_MAX &&
         uint64_t{rgb->rowBytes} * rgb->height <= UINT32_MAX;
}

// The image is the destination: colour is multiplied when only the image is premultiplied, and
// divided when only the buffer is.
oxelAlphaMultiplyMode colorAdjustment(const oxelImage* image, const oxelRGBImage* rgb) {
  if (image->alphaPremultiplied && !rgb->alphaPremultiplied) {
    return OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY;
  }
  if (!image->alphaPremultiplied && rgb->alphaPremultiplied) {
    return OXEL_ALPHA_MULTIPLY_MODE_UNMULTIPLY;
  }
  return OXEL_ALPHA_MULTIPLY_MODE_NO_OP;
}

}  // namespace

oxelResult oxelRGBToYUVWithKernels(oxelImage* image, const oxelRGBImage* rgb,
                                   const RGBToYUVKernels& kernels) {
  // RGB 565 has a null entry in the kernel table, so it must not reach the call below.
  if (!rgb->pixels || rgb->format == OXEL_RGB_FORMAT_RGB_565) return OXEL_RESULT_REFORMAT_FAILED;
  oxelReformatState s;
  if (!oxelPrepareReformat(image, rgb, &s)) return OXEL_RESULT_REFORMAT_FAILED;
  // Needs the pixel size that oxelPrepareReformat has just filled in.
  if (!rgbBufferCoversImage(image, rgb, s)) return OXEL_RESULT_REFORMAT_FAILED;
  if (rgb->isFloat) return OXEL_RESULT_NOT_IMPLEMENTED;

  // With ignored alpha, colour also stays unadjusted, whatever the premultiplication flags say.
  const bool rgbAlphaUsed = s.rgbLayout->hasAlpha && !rgb->ignoreAlpha;
  oxelAlphaMultiplyMode adjust = OXEL_ALPHA_MULTIPLY_MODE_NO_OP;
  oxelResult result;
  if (rgbAlphaUsed) {
    result = oxelImageAllocatePlanes(image, OXEL_PLANES_ALL);
    adjust = colorAdjustment(image, rgb);
  } else {
    result = oxelImageAllocatePlanes(image, OXEL_PLANES_YUV);
  }
  if (result != OXEL_RESULT_OK) return result;

  // Gray formats have null kernel entries too, so they must branch off here.
  if (s.rgbLayout->isGray) {
    convertGray(image, rgb, s, adjust);
  } else {
    // Sharp downsampling, which would weigh chroma by luma, is not
    // implemented; only 4:2:0 asks for it, averaging serves the others.
    if (rgb->chromaDownsampling == OXEL_CHROMA_DOWNSAMPLING_SHARP &&
        image->yuvFormat == OXEL_PIXEL_FORMAT_YUV420) {
      return OXEL_RESULT_NOT_IMPLEMENTED;
    }
    // Byte sizes 1 and 2 become indices 0 and 1: 8-bit RGB into a 10-bit image uses rows[0][1].
    kernels.rows[s.rgbChannelBytes - 1][s.yuvChannelBytes - 1][rgb->format](image, rgb, s, adjust);
  }

  // Also reached when the buffer supplies no alpha but the image has an alpha plane, which then
  // takes the fill branch.
  if (image->alphaPlane && image->alphaRowBytes != 0) writeAlphaPlane(image, rgb, s, rgbAlphaUsed);
  return OXEL_RESULT_OK;
}

}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelResult oxelImageRGBToYUV(oxelImage* image, const oxelRGBImage* rgb) {
  // Checked here because oxelRGBToYUVWithKernels dereferences both at once.
  if (!image || !rgb) return OXEL_RESULT_INVALID_ARGUMENT;
  return oxelRGBToYUVWithKernels(image, rgb, rgbToYUVKernels());
}

}  // extern "C"
