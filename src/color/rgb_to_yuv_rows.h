#ifndef OXEL_COLOR_RGB_TO_YUV_ROWS_H
#define OXEL_COLOR_RGB_TO_YUV_ROWS_H

// The RGB to YUV row conversions of the colour formats, written so that
// compilers vectorise their row loops, and the table of them. Each level's
// file compiles its own copy (they have internal linkage) for its
// instruction set, including this header after its other headers and after
// setting its target, as with yuv_to_rgb_loops.h.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "color/reformat.h"
#include "color/rgb_format.h"
#include "color/rgb_to_yuv_kernels.h"

namespace oxel {
namespace {

template <typename Sample>
float loadChannel(const uint8_t* p) {
  return static_cast<float>(loadSample<Sample>(p));
}

// NaN (degenerate primaries can make the coefficients divide by zero)
// becomes lo, so that later float-to-integer conversions stay defined.
inline float clampF(float v, float lo, float hi) {
  if (!(v > lo)) return lo;
  return v < hi ? v : hi;
}

// A normalised value to a sample code, rounded and clamped to the depth:
// clampF(floorf(bias + v * range + 0.5f), 0, maxCode), NaN to 0, in a form
// that vectorises (compilers vectorise floorf only where floating-point
// exceptions may be ignored). Clamped to [0, maxCode + 1] first, the value
// is non-negative and small, so that the conversion truncates it to its
// floor; any value the first clamp changes ends at 0 or maxCode either way.
inline uint32_t quantizeCode(float v, float bias, float range, float maxCode) {
  const int32_t code = static_cast<int32_t>(clampF(bias + v * range + 0.5f, 0.0f, maxCode + 1.0f));
  const int32_t maxInt = static_cast<int32_t>(maxCode);
  return static_cast<uint32_t>(code < maxInt ? code : maxInt);
}

// One pixel, normalised: luma in 0 ... 1 and chroma around 0 (for the
// identity matrix, chroma is B and R in 0 ... 1).
struct YUVValue {
  float y, cb, cr;
};

inline void matrixToYUV(const oxelReformatState& s, float r, float g, float b, YUVValue* out) {
  switch (s.mode) {
    case OXEL_REFORMAT_MODE_YUV_COEFFICIENTS:
      out->y = s.kg * g + s.kr * r + s.kb * b;
      out->cb = (b - out->y) / (2.0f * (1.0f - s.kb));
      out->cr = (r - out->y) / (2.0f * (1.0f - s.kr));
      return;
    case OXEL_REFORMAT_MODE_CONSTANT_LUMINANCE:
      oxelConstantLuminanceToYUV(s.constantLuminance, r, g, b, &out->y, &out->cb, &out->cr);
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

// Columns per pass: a pass's float rows stay in the L1 cache.
constexpr uint32_t kChunk = 256;

// The color loops below go over n pixels of a row at a time, so that they
// vectorise.

// Channel kChannel of pixel j, of kChannels channels, normalised to 0 ... 1.
template <typename RGBSample, int kChannels, int kChannel>
inline float channelAt(const uint8_t* pixels, size_t j, float maxF) {
  return loadChannel<RGBSample>(pixels + (j * kChannels + kChannel) * sizeof(RGBSample)) / maxF;
}

template <typename RGBSample, int kChannels, int kR, int kG, int kB>
void readColorRow(const uint8_t* __restrict pixels, uint32_t n, float maxF, float* __restrict r,
                  float* __restrict g, float* __restrict b) {
  for (size_t j = 0; j < n; ++j) {
    r[j] = channelAt<RGBSample, kChannels, kR>(pixels, j, maxF);
    g[j] = channelAt<RGBSample, kChannels, kG>(pixels, j, maxF);
    b[j] = channelAt<RGBSample, kChannels, kB>(pixels, j, maxF);
  }
}

// A normalised channel value adjusted for a difference in alpha
// premultiplication; a is the pixel's normalised alpha. The product or
// quotient is formed for every a, unused where a is 0 or 1, so that the
// choice vectorises.
template <oxelAlphaMultiplyMode kMode>
inline float adjustedChannel(float c, float a) {
  float adjusted;
  if constexpr (kMode == OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY) {
    adjusted = c * a;
  } else {
    const float v = c / a;
    adjusted = v < 1.0f ? v : 1.0f;
  }
  return a >= 1.0f ? c : (a <= 0.0f ? 0.0f : adjusted);
}

template <typename RGBSample, int kChannels, int kA>
void readAlphaRow(const uint8_t* __restrict pixels, uint32_t n, float maxF, float* __restrict a) {
  for (size_t j = 0; j < n; ++j) a[j] = channelAt<RGBSample, kChannels, kA>(pixels, j, maxF);
}

template <oxelAlphaMultiplyMode kMode>
void adjustRow(const float* __restrict a, uint32_t n, float* __restrict r, float* __restrict g,
               float* __restrict b) {
  for (size_t j = 0; j < n; ++j) {
    r[j] = adjustedChannel<kMode>(r[j], a[j]);
    g[j] = adjustedChannel<kMode>(g[j], a[j]);
    b[j] = adjustedChannel<kMode>(b[j], a[j]);
  }
}

// matrixToYUV for the coefficient matrices; divisorB and divisorR are
// 2 (1 - kb) and 2 (1 - kr).
inline void coefficientsRow(const float* __restrict r, const float* __restrict g,
                            const float* __restrict b, uint32_t n, float kr, float kg, float kb,
                            float divisorB, float divisorR, float* __restrict y,
                            float* __restrict cb, float* __restrict cr) {
  for (size_t j = 0; j < n; ++j) {
    y[j] = kg * g[j] + kr * r[j] + kb * b[j];
    cb[j] = (b[j] - y[j]) / divisorB;
    cr[j] = (r[j] - y[j]) / divisorR;
  }
}

inline void ycgcoRow(const float* __restrict r, const float* __restrict g,
                     const float* __restrict b, uint32_t n, float* __restrict y,
                     float* __restrict cb, float* __restrict cr) {
  for (size_t j = 0; j < n; ++j) {
    y[j] = 0.5f * g[j] + 0.25f * (r[j] + b[j]);
    cb[j] = 0.5f * g[j] - 0.25f * (r[j] + b[j]);
    cr[j] = 0.5f * (r[j] - b[j]);
  }
}

// The sums of a row's chroma values over the columns of each block, in the
// order that defines their rounding: from 0, left then right. The last block
// of an odd number of columns has the left value only.
inline void pairSumsRow(const float* __restrict c, uint32_t n, float* __restrict sums) {
  const size_t pairs = n / 2;
  for (size_t k = 0; k < pairs; ++k) sums[k] = 0.0f + c[2 * k] + c[2 * k + 1];
  if (n & 1) sums[pairs] = 0.0f + c[n - 1];
}

// 4:2:2 chroma: a block row's sum over its blockW values.
inline void averageRowPairs(const float* __restrict sums, uint32_t n, float* __restrict out) {
  const size_t pairs = n / 2;
  for (size_t k = 0; k < pairs; ++k) out[k] = sums[k] / 2.0f;
  if (n & 1) out[pairs] = sums[pairs] / 1.0f;
}

// 4:2:0 chroma: the sum of a block's two row sums (the second 0 for a
// block of one row) over its blockW * blockH values.
inline void averageBlocks(const float* __restrict sums0, const float* __restrict sums1, uint32_t n,
                          uint32_t blockH, float* __restrict out) {
  const size_t pairs = n / 2;
  const float count = static_cast<float>(2 * blockH);
  for (size_t k = 0; k < pairs; ++k) out[k] = (sums0[k] + sums1[k]) / count;
  if (n & 1) out[pairs] = (sums0[pairs] + sums1[pairs]) / static_cast<float>(blockH);
}

template <typename YUVSample>
void quantizeRow(const float* __restrict v, uint32_t n, float bias, float range, float maxCode,
                 uint8_t* __restrict dst) {
  for (size_t j = 0; j < n; ++j) {
    storeSample<YUVSample>(dst + j * sizeof(YUVSample), quantizeCode(v[j], bias, range, maxCode));
  }
}

// Converts a row pair (the rows of one 4:2:0 chroma row) a chunk of columns
// at a time, so that subsampled chroma is the average of the pixels of each
// 2 x 2 block it covers. kChannels, kR, kG, kB and kA describe the RGB
// pixels, in channels.
template <typename RGBSample, typename YUVSample, int kChannels, int kR, int kG, int kB, int kA>
void convertRows(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                 oxelAlphaMultiplyMode adjust) {
  constexpr size_t kPixelBytes = kChannels * sizeof(RGBSample);
  const float maxF = s.rgbMaxChannelF;
  const float maxCode = static_cast<float>(s.yuvMaxChannel);
  const bool identity = s.mode == OXEL_REFORMAT_MODE_IDENTITY;
  const float biasC = identity ? s.biasY : s.biasUV;
  const float rangeC = identity ? s.rangeY : s.rangeUV;
  const float divisorB = 2.0f * (1.0f - s.kb);
  const float divisorR = 2.0f * (1.0f - s.kr);
  const bool chroma = !s.formatInfo.monochrome && image->yuvPlanes[OXEL_CHANNEL_U] &&
                      image->yuvPlanes[OXEL_CHANNEL_V];
  const bool full = image->yuvFormat == OXEL_PIXEL_FORMAT_YUV444;
  const bool rowsShared = s.formatInfo.chromaShiftY != 0;
  uint8_t* planes[3] = {image->yuvPlanes[OXEL_CHANNEL_Y], image->yuvPlanes[OXEL_CHANNEL_U],
                        image->yuvPlanes[OXEL_CHANNEL_V]};
  const uint32_t rowBytes[3] = {image->yuvRowBytes[OXEL_CHANNEL_Y],
                                image->yuvRowBytes[OXEL_CHANNEL_U],
                                image->yuvRowBytes[OXEL_CHANNEL_V]};
  // The chroma sample of plane c (1: U, 2: V) at chroma column x, row y.
  const auto chromaAt = [&](int c, size_t x, uint32_t y) {
    return planes[c] + size_t{y} * rowBytes[c] + x * sizeof(YUVSample);
  };

  alignas(32) float r[kChunk], g[kChunk], b[kChunk], a[kChunk], y[kChunk], cb[kChunk], cr[kChunk];
  alignas(32) float sums[2][2][kChunk / 2];  // by row of the pair, then Cb and Cr
  alignas(32) float average[kChunk / 2];
  for (uint32_t by = 0; by < image->height; by += 2) {
    const uint32_t blockH = by + 1 < image->height ? 2 : 1;
    for (size_t x0 = 0; x0 < image->width; x0 += kChunk) {
      const uint32_t n =
          static_cast<uint32_t>(image->width - x0 < kChunk ? image->width - x0 : kChunk);
      for (uint32_t row = 0; row < blockH; ++row) {
        const uint32_t yy = by + row;
        const uint8_t* pixels = rgb->pixels + size_t{yy} * rgb->rowBytes + x0 * kPixelBytes;
        readColorRow<RGBSample, kChannels, kR, kG, kB>(pixels, n, maxF, r, g, b);
        if (adjust != OXEL_ALPHA_MULTIPLY_MODE_NO_OP) {
          readAlphaRow<RGBSample, kChannels, kA>(pixels, n, maxF, a);
          if (adjust == OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY) {
            adjustRow<OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY>(a, n, r, g, b);
          } else {
            adjustRow<OXEL_ALPHA_MULTIPLY_MODE_UNMULTIPLY>(a, n, r, g, b);
          }
        }
        const float* values[3] = {y, cb, cr};
        switch (s.mode) {
          case OXEL_REFORMAT_MODE_YUV_COEFFICIENTS:
            coefficientsRow(r, g, b, n, s.kr, s.kg, s.kb, divisorB, divisorR, y, cb, cr);
            break;
          case OXEL_REFORMAT_MODE_IDENTITY:
            values[0] = g;
            values[1] = b;
            values[2] = r;
            break;
          case OXEL_REFORMAT_MODE_YCGCO:
            ycgcoRow(r, g, b, n, y, cb, cr);
            break;
          case OXEL_REFORMAT_MODE_YCGCO_RE:
          case OXEL_REFORMAT_MODE_YCGCO_RO:
          case OXEL_REFORMAT_MODE_CONSTANT_LUMINANCE:
            for (size_t j = 0; j < n; ++j) {
              YUVValue v;
              matrixToYUV(s, r[j], g[j], b[j], &v);
              y[j] = v.y;
              cb[j] = v.cb;
              cr[j] = v.cr;
            }
            break;
        }
        quantizeRow<YUVSample>(values[0], n, s.biasY, s.rangeY, maxCode,
                               planes[0] + size_t{yy} * rowBytes[0] + x0 * sizeof(YUVSample));
        if (!chroma) continue;
        for (int c = 1; c <= 2; ++c) {
          if (full) {
            quantizeRow<YUVSample>(values[c], n, biasC, rangeC, maxCode, chromaAt(c, x0, yy));
            continue;
          }
          pairSumsRow(values[c], n, sums[row][c - 1]);
          if (!rowsShared) {
            averageRowPairs(sums[row][c - 1], n, average);
            quantizeRow<YUVSample>(average, (n + 1) / 2, biasC, rangeC, maxCode,
                                   chromaAt(c, x0 / 2, yy));
          }
        }
      }
      if (!chroma || full || !rowsShared) continue;
      if (blockH == 1) {
        // A block of one row adds 0 for its missing second row.
        for (size_t k = 0; k < kChunk / 2; ++k) sums[1][0][k] = sums[1][1][k] = 0.0f;
      }
      for (int c = 1; c <= 2; ++c) {
        averageBlocks(sums[0][c - 1], sums[1][c - 1], n, blockH, average);
        quantizeRow<YUVSample>(average, (n + 1) / 2, biasC, rangeC, maxCode,
                               chromaAt(c, x0 / 2, by / 2));
      }
    }
  }
}

// The row conversion of each colour format, its channel order taken from
// the layout table; null for RGB 565 (refused earlier) and the gray formats
// (converted elsewhere).
template <typename RGBSample, typename YUVSample, size_t kFormat>
constexpr RGBToYUVRowsFn convertRowsFor() {
  constexpr RGBFormatLayout l = kRGBFormatLayouts[kFormat];
  if constexpr (l.isGray || l.is565) {
    return nullptr;
  } else {
    return convertRows<RGBSample, YUVSample, l.channels, l.r, l.g, l.b, l.a>;
  }
}

template <typename RGBSample, typename YUVSample, size_t... kFormats>
constexpr void setRows(RGBToYUVKernels& k, std::index_sequence<kFormats...>) {
  ((k.rows[sizeof(RGBSample) - 1][sizeof(YUVSample) - 1][kFormats] =
        convertRowsFor<RGBSample, YUVSample, kFormats>()),
   ...);
}

// Every entry, for the given level.
constexpr RGBToYUVKernels rgbToYUVRows(KernelLevel level) {
  constexpr auto formats = std::make_index_sequence<kRGBFormatCount>();
  RGBToYUVKernels k = {};
  k.level = level;
  setRows<uint8_t, uint8_t>(k, formats);
  setRows<uint8_t, uint16_t>(k, formats);
  setRows<uint16_t, uint8_t>(k, formats);
  setRows<uint16_t, uint16_t>(k, formats);
  return k;
}

}  // namespace
}  // namespace oxel

#endif
