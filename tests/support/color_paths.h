#ifndef OXEL_TESTS_SUPPORT_COLOR_PATHS_H
#define OXEL_TESTS_SUPPORT_COLOR_PATHS_H

// What the colour tests share: conversions through a chosen level's kernels
// or the generic path alone, noisy caller buffers, when a specialised path
// is meant to run, and a per-pixel model of RGB to YUV.
#include <gtest/gtest.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstddef>
#include <random>
#include <vector>

#include "color/reformat.h"
#include "color/yuv_to_rgb_kernels.h"
#include "oxel/oxel.h"

namespace oxel::test {

// The kernel tables this machine runs, the portable one first.
inline std::vector<const YUVToRGBKernels*> kernelLevels() {
  std::vector<const YUVToRGBKernels*> levels;
  for (uint32_t l = 0; l < kKernelLevelCount; ++l) {
    if (const YUVToRGBKernels* k = yuvToRGBKernelsAt(static_cast<KernelLevel>(l))) {
      levels.push_back(k);
    }
  }
  return levels;
}

// A conversion as oxelImageYUVToRGB makes it, through the given kernels
// (null: the generic path alone), and the slices the specialised paths took.
struct Conversion {
  oxelResult result;
  uint32_t specialisedSlices;
};
inline Conversion convertWith(const YUVToRGBKernels* kernels, const oxelImage* image,
                              oxelRGBImage* rgb) {
  Conversion c;
  c.result = oxelYUVToRGBWithKernels(image, rgb, kernels, &c.specialisedSlices);
  return c;
}
inline Conversion convertGeneric(const oxelImage* image, oxelRGBImage* rgb) {
  return convertWith(nullptr, image, rgb);
}

// Bytes to fill RGB buffers with before a conversion: enough for the largest
// buffer here.
inline const std::vector<uint8_t>& noise() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(1 << 18);
    std::mt19937 rng(7);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return bytes;
}

// A caller's buffer with rows a few bytes longer than the pixels, so that
// rows of 16-bit channels start unaligned and writes past a row's pixels
// show; filled with noise, so that channels a conversion must leave alone
// are compared too.
struct RGBBuffer {
  RGBBuffer(const oxelImage* image, oxelRGBFormat format, uint32_t depth, bool isFloat,
            const std::vector<uint8_t>& fill = noise()) {
    oxelRGBImageSetDefaults(&rgb, image);
    rgb.format = format;
    rgb.depth = depth;
    rgb.isFloat = isFloat;
    pixelBytes = size_t{rgb.width} * oxelRGBImagePixelSize(&rgb);
    rgb.rowBytes = static_cast<uint32_t>(pixelBytes + 5);
    const size_t size = size_t{rgb.rowBytes} * rgb.height;
    initial.assign(fill.begin(), fill.begin() + static_cast<std::ptrdiff_t>(size));
    bytes = initial;
    rgb.pixels = bytes.data();
  }
  bool paddingUntouched() const {
    for (size_t row = 0; row < rgb.height; ++row) {
      for (size_t k = pixelBytes; k < rgb.rowBytes; ++k) {
        if (bytes[row * rgb.rowBytes + k] != initial[row * rgb.rowBytes + k]) return false;
      }
    }
    return true;
  }
  oxelRGBImage rgb;
  size_t pixelBytes;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> initial;
};

struct RGBSide {
  oxelRGBFormat format;
  uint32_t depth;
  bool isFloat;
};

// Alpha handling: whether the image has an alpha plane, and the three
// flags that decide what happens to it.
struct AlphaCase {
  bool plane;
  bool imagePremultiplied;
  bool rgbPremultiplied;
  bool ignoreAlpha;
};

// When the specialised paths are meant to take a slice of a supported pair:
// colour formats only, an alpha mode only where the buffer has alpha, and
// the YUV coefficient matrices (every code but identity and the YCgCo ones;
// nearest, bilinear or no chroma) or the 8-bit full-range identity 4:4:4.
inline bool fastPathExpected(oxelPixelFormat layout, uint32_t depth, oxelRange range, uint16_t mc,
                             const RGBSide& side, const AlphaCase& a) {
  if (oxelRGBFormatIsGray(side.format)) return false;
  const bool rgbAlpha = oxelRGBFormatHasAlpha(side.format) && !a.ignoreAlpha;
  bool colourChanges = false;  // an alpha multiply mode other than no-op
  if (a.plane) {
    colourChanges = rgbAlpha ? a.imagePremultiplied != a.rgbPremultiplied : !a.imagePremultiplied;
  }
  if (colourChanges && !oxelRGBFormatHasAlpha(side.format)) return false;
  if (mc != 0 && mc != 8 && mc != 16 && mc != 17) return true;
  return mc == 0 && depth == 8 && side.depth == 8 && layout == OXEL_PIXEL_FORMAT_YUV444 &&
         range == OXEL_RANGE_FULL;
}

// RGB to YUV as defined per pixel: channels normalised by the RGB maximum,
// adjusted for a difference in premultiplication, through the matrix; each
// chroma sample of subsampled chroma the mean of its block, summed row by
// row; then floor(bias + v * range + 0.5) clamped to the codes. Coefficient
// matrices, YCgCo and identity; float operations in this order, as the
// library's.
struct ReferenceYUV {
  ReferenceYUV(const oxelImage* image, const oxelRGBImage* rgb) {
    EXPECT_TRUE(oxel::oxelPrepareReformat(image, rgb, &s));
    if (image->alphaPremultiplied != (rgb->alphaPremultiplied != 0) && !rgb->ignoreAlpha &&
        oxelRGBFormatHasAlpha(rgb->format)) {
      adjust = image->alphaPremultiplied ? 1 : 2;  // multiply, unmultiply
    }
    rgb_ = rgb;
  }
  float channel(uint32_t x, uint32_t y, uint32_t offset) const {
    const uint8_t* p = rgb_->pixels + size_t{y} * rgb_->rowBytes + size_t{x} * s.rgbPixelBytes;
    uint32_t v = p[offset];
    if (s.rgbChannelBytes == 2) {
      uint16_t v16;
      memcpy(&v16, p + offset, 2);
      v = v16;
    }
    return static_cast<float>(v) / s.rgbMaxChannelF;
  }
  // Y, Cb, Cr of pixel (x, y), normalised.
  void pixel(uint32_t x, uint32_t y, float out[3]) const {
    float c[3] = {channel(x, y, s.rgbOffsetBytesR), channel(x, y, s.rgbOffsetBytesG),
                  channel(x, y, s.rgbOffsetBytesB)};
    const float a = adjust ? channel(x, y, s.rgbOffsetBytesA) : 1.0f;
    for (float& v : c) {
      if (a >= 1.0f) break;
      if (a <= 0.0f) {
        v = 0.0f;
      } else if (adjust == 1) {
        v *= a;
      } else {
        v = v / a < 1.0f ? v / a : 1.0f;
      }
    }
    const float r = c[0], g = c[1], b = c[2];
    switch (s.mode) {
      case oxel::OXEL_REFORMAT_MODE_IDENTITY:
        out[0] = g;
        out[1] = b;
        out[2] = r;
        return;
      case oxel::OXEL_REFORMAT_MODE_YCGCO:
        out[0] = 0.5f * g + 0.25f * (r + b);
        out[1] = 0.5f * g - 0.25f * (r + b);
        out[2] = 0.5f * (r - b);
        return;
      default:
        out[0] = s.kg * g + s.kr * r + s.kb * b;
        out[1] = (b - out[0]) / (2.0f * (1.0f - s.kb));
        out[2] = (r - out[0]) / (2.0f * (1.0f - s.kr));
    }
  }
  uint32_t code(float v, bool luma) const {
    const bool identity = s.mode == oxel::OXEL_REFORMAT_MODE_IDENTITY;
    const float bias = luma || identity ? s.biasY : s.biasUV;
    const float range = luma || identity ? s.rangeY : s.rangeUV;
    const float f = floorf(bias + v * range + 0.5f);
    if (!(f > 0.0f)) return 0;
    return static_cast<uint32_t>(f < s.yuvMaxChannel ? f : s.yuvMaxChannel);
  }
  // Sample (x, y) of plane c.
  uint32_t sample(int c, uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
    float v[3];
    if (c == OXEL_CHANNEL_Y || (s.formatInfo.chromaShiftX == 0 && s.formatInfo.chromaShiftY == 0)) {
      pixel(x, y, v);
      return code(v[c], c == OXEL_CHANNEL_Y);
    }
    const uint32_t x0 = x << s.formatInfo.chromaShiftX;
    const uint32_t y0 = y << s.formatInfo.chromaShiftY;
    const uint32_t blockW = x0 + 1 < width ? 2 : 1;
    const uint32_t blockH = s.formatInfo.chromaShiftY && y0 + 1 < height ? 2 : 1;
    float sum = 0.0f;
    for (uint32_t row = 0; row < blockH; ++row) {
      float rowSum = 0.0f;
      for (uint32_t k = 0; k < blockW; ++k) {
        pixel(x0 + k, y0 + row, v);
        rowSum += v[c];
      }
      sum = row == 0 ? rowSum : sum + rowSum;
    }
    return code(sum / static_cast<float>(blockW * blockH), false);
  }
  oxel::oxelReformatState s;
  int adjust = 0;
  const oxelRGBImage* rgb_;
};

}  // namespace oxel::test

#endif
