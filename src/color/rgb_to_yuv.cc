#include <math.h>
#include <stdint.h>
#include <string.h>

#include "color/reformat.h"
#include "image/alpha.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Caller buffers need not be aligned for uint16_t, so samples go through
// memcpy.
template <typename Sample>
float loadChannel(const uint8_t* p) {
  Sample v;
  memcpy(&v, p, sizeof(v));
  return static_cast<float>(v);
}

template <typename Sample>
void storeSample(uint8_t* plane, uint32_t rowBytes, uint32_t x, uint32_t y, uint32_t value) {
  const Sample v = static_cast<Sample>(value);
  memcpy(plane + size_t{y} * rowBytes + size_t{x} * sizeof(Sample), &v, sizeof(v));
}

// NaN (degenerate primaries can make the coefficients divide by zero)
// becomes lo, so that later float-to-integer conversions stay defined.
float clampF(float v, float lo, float hi) {
  if (!(v > lo)) return lo;
  return v < hi ? v : hi;
}

// A normalised value to a sample code, rounded and clamped to the depth.
uint32_t quantizeCode(float v, float bias, float range, float maxCode) {
  return static_cast<uint32_t>(clampF(floorf(bias + v * range + 0.5f), 0.0f, maxCode));
}

// Places where a sharp-downsampling or accelerated implementation can take
// over the whole image. None is built in.
oxelResult sharpDownsampleAccelerated(oxelImage*, const oxelRGBImage*) {
  return OXEL_RESULT_NOT_IMPLEMENTED;
}
oxelResult rgbToYUVAccelerated(oxelImage*, const oxelRGBImage*) {
  return OXEL_RESULT_NOT_IMPLEMENTED;
}

// One pixel, normalised: luma in 0 ... 1 and chroma around 0 (for the
// identity matrix, chroma is B and R in 0 ... 1).
struct YUVValue {
  float y, cb, cr;
};

void matrixToYUV(const oxelReformatState& s, float r, float g, float b, YUVValue* out) {
  switch (s.mode) {
    case OXEL_REFORMAT_MODE_YUV_COEFFICIENTS:
      out->y = s.kg * g + s.kr * r + s.kb * b;
      out->cb = (b - out->y) / (2.0f * (1.0f - s.kb));
      out->cr = (r - out->y) / (2.0f * (1.0f - s.kr));
      return;
    case OXEL_REFORMAT_MODE_IDENTITY:
      out->y = g;
      out->cb = b;
      out->cr = r;
      return;
    case OXEL_REFORMAT_MODE_YCGCO:
      out->y = 0.5f * g + 0.25f * (r + b);
      out->cb = 0.5f * g - 0.25f * (r + b);
      out->cr = 0.5f * (r - b);
      return;
    case OXEL_REFORMAT_MODE_YCGCO_RE:
    case OXEL_REFORMAT_MODE_YCGCO_RO: {
      const float maxF = s.rgbMaxChannelF;
      const int ri = static_cast<int>(floorf(clampF(r * maxF, 0.0f, maxF) + 0.5f));
      const int gi = static_cast<int>(floorf(clampF(g * maxF, 0.0f, maxF) + 0.5f));
      const int bi = static_cast<int>(floorf(clampF(b * maxF, 0.0f, maxF) + 0.5f));
      const int co = ri - bi;
      const int t = bi + halfFloor(co);
      const int cg = gi - t;
      const int yy = t + halfFloor(cg);
      out->y = static_cast<float>(yy) / s.rangeY;
      out->cb = static_cast<float>(cg) / s.rangeUV;
      out->cr = static_cast<float>(co) / s.rangeUV;
      return;
    }
  }
}

// Reads the pixels of an RGB buffer as normalised colour, adjusted for a
// difference in alpha premultiplication.
template <typename RGBSample>
class PixelReader {
 public:
  PixelReader(const oxelRGBImage* rgb, const oxelReformatState& s, oxelAlphaMultiplyMode adjust)
      : rgb_(rgb), s_(s), adjust_(adjust) {}

  YUVValue read(uint32_t x, uint32_t y) const {
    const uint8_t* p = rgb_->pixels + size_t{y} * rgb_->rowBytes + size_t{x} * s_.rgbPixelBytes;
    const float maxF = s_.rgbMaxChannelF;
    float c[3];
    c[0] = loadChannel<RGBSample>(p + s_.rgbOffsetBytesR) / maxF;
    c[1] = loadChannel<RGBSample>(p + s_.rgbOffsetBytesG) / maxF;
    c[2] = loadChannel<RGBSample>(p + s_.rgbOffsetBytesB) / maxF;
    if (adjust_ != OXEL_ALPHA_MULTIPLY_MODE_NO_OP) {
      const float a = loadChannel<RGBSample>(p + s_.rgbOffsetBytesA) / maxF;
      adjustColor(c, a);
    }
    YUVValue v;
    matrixToYUV(s_, c[0], c[1], c[2], &v);
    return v;
  }

 private:
  void adjustColor(float c[3], float a) const {
    if (a >= 1.0f) return;
    for (int k = 0; k < 3; ++k) {
      if (a <= 0.0f) {
        c[k] = 0.0f;
      } else if (adjust_ == OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY) {
        c[k] *= a;
      } else {
        const float v = c[k] / a;
        c[k] = v < 1.0f ? v : 1.0f;
      }
    }
  }

  const oxelRGBImage* rgb_;
  const oxelReformatState& s_;
  oxelAlphaMultiplyMode adjust_;
};

// Converts in 2 x 2 blocks, so that subsampled chroma is the average of the
// pixels it covers.
template <typename RGBSample, typename YUVSample>
void convertBlocks(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                   oxelAlphaMultiplyMode adjust) {
  const PixelReader<RGBSample> reader(rgb, s, adjust);
  const float maxCode = static_cast<float>(s.yuvMaxChannel);
  const bool identity = s.mode == OXEL_REFORMAT_MODE_IDENTITY;
  const float biasC = identity ? s.biasY : s.biasUV;
  const float rangeC = identity ? s.rangeY : s.rangeUV;
  const bool chroma = !s.formatInfo.monochrome && image->yuvPlanes[OXEL_CHANNEL_U] &&
                      image->yuvPlanes[OXEL_CHANNEL_V];
  const bool full = image->yuvFormat == OXEL_PIXEL_FORMAT_YUV444;
  const bool rowsShared = s.formatInfo.chromaShiftY != 0;
  uint8_t* planeY = image->yuvPlanes[OXEL_CHANNEL_Y];
  uint8_t* planeU = image->yuvPlanes[OXEL_CHANNEL_U];
  uint8_t* planeV = image->yuvPlanes[OXEL_CHANNEL_V];
  const uint32_t rowBytesY = image->yuvRowBytes[OXEL_CHANNEL_Y];
  const uint32_t rowBytesU = image->yuvRowBytes[OXEL_CHANNEL_U];
  const uint32_t rowBytesV = image->yuvRowBytes[OXEL_CHANNEL_V];

  for (uint32_t by = 0; by < image->height; by += 2) {
    const uint32_t blockH = by + 1 < image->height ? 2 : 1;
    for (uint32_t bx = 0; bx < image->width; bx += 2) {
      const uint32_t blockW = bx + 1 < image->width ? 2 : 1;
      float sumCb[2] = {0.0f, 0.0f};
      float sumCr[2] = {0.0f, 0.0f};
      for (uint32_t r = 0; r < blockH; ++r) {
        for (uint32_t c = 0; c < blockW; ++c) {
          const uint32_t x = bx + c;
          const uint32_t y = by + r;
          const YUVValue v = reader.read(x, y);
          storeSample<YUVSample>(planeY, rowBytesY, x, y,
                                 quantizeCode(v.y, s.biasY, s.rangeY, maxCode));
          if (!chroma) continue;
          if (full) {
            storeSample<YUVSample>(planeU, rowBytesU, x, y,
                                   quantizeCode(v.cb, biasC, rangeC, maxCode));
            storeSample<YUVSample>(planeV, rowBytesV, x, y,
                                   quantizeCode(v.cr, biasC, rangeC, maxCode));
          }
          sumCb[r] += v.cb;
          sumCr[r] += v.cr;
        }
      }
      if (!chroma || full) continue;
      const uint32_t cx = bx / 2;
      if (rowsShared) {
        const float count = static_cast<float>(blockW * blockH);
        const float cb = (sumCb[0] + sumCb[1]) / count;
        const float cr = (sumCr[0] + sumCr[1]) / count;
        storeSample<YUVSample>(planeU, rowBytesU, cx, by / 2,
                               quantizeCode(cb, biasC, rangeC, maxCode));
        storeSample<YUVSample>(planeV, rowBytesV, cx, by / 2,
                               quantizeCode(cr, biasC, rangeC, maxCode));
      } else {
        const float count = static_cast<float>(blockW);
        for (uint32_t r = 0; r < blockH; ++r) {
          storeSample<YUVSample>(planeU, rowBytesU, cx, by + r,
                                 quantizeCode(sumCb[r] / count, biasC, rangeC, maxCode));
          storeSample<YUVSample>(planeV, rowBytesV, cx, by + r,
                                 quantizeCode(sumCr[r] / count, biasC, rangeC, maxCode));
        }
      }
    }
  }
}

void convertColor(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                  oxelAlphaMultiplyMode adjust) {
  if (s.rgbChannelBytes == 1) {
    if (s.yuvChannelBytes == 1) {
      convertBlocks<uint8_t, uint8_t>(image, rgb, s, adjust);
    } else {
      convertBlocks<uint8_t, uint16_t>(image, rgb, s, adjust);
    }
  } else if (s.yuvChannelBytes == 1) {
    convertBlocks<uint16_t, uint8_t>(image, rgb, s, adjust);
  } else {
    convertBlocks<uint16_t, uint16_t>(image, rgb, s, adjust);
  }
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
        if (a <= 0.0f) {
          g = 0.0f;
        } else if (a < 1.0f) {
          if (adjust == OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY) {
            g *= a;
          } else {
            const float v = g / a;
            g = v < rgbMax ? v : rgbMax;
          }
        }
      }
      const uint32_t code = static_cast<uint32_t>(floorf(clampF(g, 0.0f, maxCode) + 0.5f));
      storeSample<YUVSample>(image->yuvPlanes[OXEL_CHANNEL_Y], image->yuvRowBytes[OXEL_CHANNEL_Y], x, y, code);
    }
  }
  const uint32_t neutral = 1u << (image->depth - 1);
  const uint32_t chromaRows = (image->height + s.formatInfo.chromaShiftY) >> s.formatInfo.chromaShiftY;
  for (int c = OXEL_CHANNEL_U; c <= OXEL_CHANNEL_V; ++c) {
    uint8_t* plane = image->yuvPlanes[c];
    if (!plane) continue;
    const uint32_t rowBytes = image->yuvRowBytes[c];
    const uint32_t samplesPerRow = rowBytes / sizeof(YUVSample);
    for (uint32_t y = 0; y < chromaRows; ++y)
      for (uint32_t x = 0; x < samplesPerRow; ++x) storeSample<YUVSample>(plane, rowBytes, x, y, neutral);
  }
}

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
bool rgbBufferCoversImage(const oxelImage* image, const oxelRGBImage* rgb) {
  if (rgb->width < image->width || rgb->height < image->height) return false;
  const uint64_t pixelBytes = oxelRGBImagePixelSize(rgb);
  return uint64_t{image->width} * pixelBytes <= rgb->rowBytes &&
         uint64_t{rgb->width} * pixelBytes <= UINT32_MAX &&
         uint64_t{rgb->rowBytes} * rgb->height <= UINT32_MAX;
}

oxelAlphaMultiplyMode colorAdjustment(const oxelImage* image, const oxelRGBImage* rgb) {
  if (image->alphaPremultiplied && !rgb->alphaPremultiplied) {
    return OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY;
  }
  if (!image->alphaPremultiplied && rgb->alphaPremultiplied) {
    return OXEL_ALPHA_MULTIPLY_MODE_UNMULTIPLY;
  }
  return OXEL_ALPHA_MULTIPLY_MODE_NO_OP;
}

oxelResult convertImage(oxelImage* image, const oxelRGBImage* rgb) {
  if (!rgb->pixels || rgb->format == OXEL_RGB_FORMAT_RGB_565) return OXEL_RESULT_REFORMAT_FAILED;
  oxelReformatState s;
  if (!oxelPrepareReformat(image, rgb, &s)) return OXEL_RESULT_REFORMAT_FAILED;
  if (!rgbBufferCoversImage(image, rgb)) return OXEL_RESULT_REFORMAT_FAILED;
  if (rgb->isFloat) return OXEL_RESULT_NOT_IMPLEMENTED;

  const bool rgbAlphaUsed = oxelRGBFormatHasAlpha(rgb->format) && !rgb->ignoreAlpha;
  oxelAlphaMultiplyMode adjust = OXEL_ALPHA_MULTIPLY_MODE_NO_OP;
  oxelResult result;
  if (rgbAlphaUsed) {
    result = oxelImageAllocatePlanes(image, OXEL_PLANES_ALL);
    adjust = colorAdjustment(image, rgb);
  } else {
    result = oxelImageAllocatePlanes(image, OXEL_PLANES_YUV);
  }
  if (result != OXEL_RESULT_OK) return result;

  bool colorDone = false;
  if (!oxelRGBFormatIsGray(rgb->format)) {
    if (rgb->chromaDownsampling == OXEL_CHROMA_DOWNSAMPLING_SHARP &&
        image->yuvFormat == OXEL_PIXEL_FORMAT_YUV420) {
      result = sharpDownsampleAccelerated(image, rgb);
      if (result != OXEL_RESULT_OK) return result;
      colorDone = true;
    } else if (!rgb->avoidLibYUV && adjust == OXEL_ALPHA_MULTIPLY_MODE_NO_OP) {
      result = rgbToYUVAccelerated(image, rgb);
      if (result == OXEL_RESULT_OK) {
        colorDone = true;
      } else if (result != OXEL_RESULT_NOT_IMPLEMENTED) {
        return result;
      }
    }
  }
  if (oxelRGBFormatIsGray(rgb->format)) {
    convertGray(image, rgb, s, adjust);
  } else if (!colorDone) {
    convertColor(image, rgb, s, adjust);
  }

  if (image->alphaPlane && image->alphaRowBytes != 0) writeAlphaPlane(image, rgb, s, rgbAlphaUsed);
  return OXEL_RESULT_OK;
}

}  // namespace
}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelResult oxelImageRGBToYUV(oxelImage* image, const oxelRGBImage* rgb) {
  if (!image || !rgb) return OXEL_RESULT_INVALID_ARGUMENT;
  return convertImage(image, rgb);
}

}  // extern "C"
