// The AVX2 level: the row conversions compiled for AVX2, and a vector loop
// for 8-bit four-channel pixels to 8-bit 4:2:0. AVX2 does not bring FMA,
// and the library builds with -ffp-contract=off, so every operation rounds
// as in the portable level.
#include "color/rgb_to_yuv_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "color/exact_reciprocal.h"
#include "color/reformat.h"
#include "color/rgb_format.h"
#include "oxel/oxel.h"

#include "color/avx2_target_begin.h"

#include "color/rgb_to_yuv_rows.h"

namespace oxel {
namespace {

// Eight 32-bit lanes of values 0 ... 255 as eight bytes.
inline __m128i laneBytes(__m256i v) {
  const __m256i words = _mm256_packus_epi32(v, v);       // 0-3 0-3 | 4-7 4-7
  const __m256i bytes = _mm256_packus_epi16(words, words);  // 0-3 ... | 4-7 ...
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

// quantizeCode in every lane: max and min give clampF's results, NaN
// included (the second operand wins).
struct QuantizeLanes {
  QuantizeLanes(float codeBias, float codeRange, float maxCode)
      : bias(_mm256_set1_ps(codeBias)),
        range(_mm256_set1_ps(codeRange)),
        half(_mm256_set1_ps(0.5f)),
        upper(_mm256_set1_ps(maxCode + 1.0f)),
        maxInt(_mm256_set1_epi32(static_cast<int32_t>(maxCode))) {}
  __m256i codes(__m256 v) const {
    __m256 t = _mm256_add_ps(_mm256_add_ps(bias, _mm256_mul_ps(v, range)), half);
    t = _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), upper);
    return _mm256_min_epi32(_mm256_cvttps_epi32(t), maxInt);
  }
  __m256 bias, range, half, upper;
  __m256i maxInt;
};

// 8-bit four-channel pixels to 8-bit 4:2:0 with a coefficient matrix, the
// colour unadjusted: eight columns of a row pair at a time, as convertRows
// computes them. The channels normalise by the exact products of 1 / 255
// (exactReciprocal); each row's chroma values are summed in pairs (hadd
// adds left and right, as pairSumsRow does; its leading 0 changes at most
// the sign of a zero sum, which the quantization's bias then absorbs), and
// the last n % 8 columns go through the portable row loops.
template <int kR, int kG, int kB>
void convert420Bytes(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                     ExactReciprocal channel) {
  const float maxF = s.rgbMaxChannelF;
  const float maxCode = static_cast<float>(s.yuvMaxChannel);
  const float divisorB = 2.0f * (1.0f - s.kb);
  const float divisorR = 2.0f * (1.0f - s.kr);
  const __m256 hi = _mm256_set1_ps(channel.hi), lo = _mm256_set1_ps(channel.lo);
  const __m256 kr = _mm256_set1_ps(s.kr), kg = _mm256_set1_ps(s.kg), kb = _mm256_set1_ps(s.kb);
  const __m256 divB = _mm256_set1_ps(divisorB), divR = _mm256_set1_ps(divisorR);
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  // hadd's order, [cb 01 23, cr 01 23 | cb 45 67, cr 45 67], to U then V.
  const __m256i planar = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const QuantizeLanes luma(s.biasY, s.rangeY, maxCode);
  const QuantizeLanes chroma(s.biasUV, s.rangeUV, maxCode);
  uint8_t* const planes[3] = {image->yuvPlanes[OXEL_CHANNEL_Y], image->yuvPlanes[OXEL_CHANNEL_U],
                              image->yuvPlanes[OXEL_CHANNEL_V]};
  const uint32_t rowBytes[3] = {image->yuvRowBytes[OXEL_CHANNEL_Y],
                                image->yuvRowBytes[OXEL_CHANNEL_U],
                                image->yuvRowBytes[OXEL_CHANNEL_V]};
  const uint32_t width = image->width;
  const uint32_t vectorWidth = width & ~7u;
  const auto normalised = [&](__m256i px, int c) {
    const __m256 v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8 * c), byteMask));
    return _mm256_add_ps(_mm256_mul_ps(v, hi), _mm256_mul_ps(v, lo));
  };

  alignas(32) float r[8], g[8], b[8], y[8], cb[8], cr[8];
  alignas(32) float sums[2][2][4], average[4];
  for (uint32_t by = 0; by < image->height; by += 2) {
    const uint32_t blockH = by + 1 < image->height ? 2 : 1;
    const uint8_t* rows[2];
    uint8_t* lumaRows[2];
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t yy = by + (k < blockH ? k : 0);
      rows[k] = rgb->pixels + size_t{yy} * rgb->rowBytes;
      lumaRows[k] = planes[0] + size_t{yy} * rowBytes[0];
    }
    const __m256 inverseCount = _mm256_set1_ps(blockH == 2 ? 0.25f : 0.5f);
    const __m256 zero = _mm256_setzero_ps();
    uint8_t* rowU = planes[1] + size_t{by / 2} * rowBytes[1];
    uint8_t* rowV = planes[2] + size_t{by / 2} * rowBytes[2];
    for (size_t x = 0; x < vectorWidth; x += 8) {
      __m256 pairs[2];
      for (uint32_t k = 0; k < blockH; ++k) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x * 4));
        const __m256 rv = normalised(px, kR), gv = normalised(px, kG), bv = normalised(px, kB);
        const __m256 yv = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(kg, gv), _mm256_mul_ps(kr, rv)),
                                        _mm256_mul_ps(kb, bv));
        const __m256 cbv = _mm256_div_ps(_mm256_sub_ps(bv, yv), divB);
        const __m256 crv = _mm256_div_ps(_mm256_sub_ps(rv, yv), divR);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(lumaRows[k] + x), laneBytes(luma.codes(yv)));
        pairs[k] = _mm256_hadd_ps(cbv, crv);
      }
      // The block sums over their count, a second row of 0 for a block of
      // one row. The count, 4 or 2, is a power of two: the product by its
      // inverse is the quotient, correctly rounded as the division is.
      const __m256 total = _mm256_add_ps(pairs[0], blockH == 2 ? pairs[1] : zero);
      const __m256 mean = _mm256_mul_ps(total, inverseCount);
      const __m128i codes = laneBytes(_mm256_permutevar8x32_epi32(chroma.codes(mean), planar));
      const uint32_t u = static_cast<uint32_t>(_mm_cvtsi128_si32(codes));
      const uint32_t v = static_cast<uint32_t>(_mm_extract_epi32(codes, 1));
      memcpy(rowU + x / 2, &u, 4);
      memcpy(rowV + x / 2, &v, 4);
    }
    if (vectorWidth == width) continue;
    // The last columns, as convertRows does them.
    const uint32_t n = width - vectorWidth;
    for (uint32_t k = 0; k < blockH; ++k) {
      readColorRow<uint8_t, 4, kR, kG, kB>(rows[k] + size_t{vectorWidth} * 4, n, maxF, r, g, b);
      coefficientsRow(r, g, b, n, s.kr, s.kg, s.kb, divisorB, divisorR, y, cb, cr);
      quantizeRow<uint8_t>(y, n, s.biasY, s.rangeY, maxCode, lumaRows[k] + vectorWidth);
      pairSumsRow(cb, n, sums[k][0]);
      pairSumsRow(cr, n, sums[k][1]);
    }
    if (blockH == 1) {
      for (size_t k = 0; k < 4; ++k) sums[1][0][k] = sums[1][1][k] = 0.0f;
    }
    averageBlocks(sums[0][0], sums[1][0], n, blockH, average);
    quantizeRow<uint8_t>(average, (n + 1) / 2, s.biasUV, s.rangeUV, maxCode,
                         rowU + vectorWidth / 2);
    averageBlocks(sums[0][1], sums[1][1], n, blockH, average);
    quantizeRow<uint8_t>(average, (n + 1) / 2, s.biasUV, s.rangeUV, maxCode,
                         rowV + vectorWidth / 2);
  }
}

// The vector loop where it applies, else the row loops.
template <int kR, int kG, int kB, int kA>
void convertRows4Bytes(oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                       oxelAlphaMultiplyMode adjust) {
  const bool chroma = !s.formatInfo.monochrome && image->yuvPlanes[OXEL_CHANNEL_U] &&
                      image->yuvPlanes[OXEL_CHANNEL_V];
  if (s.mode == OXEL_REFORMAT_MODE_YUV_COEFFICIENTS && adjust == OXEL_ALPHA_MULTIPLY_MODE_NO_OP &&
      chroma && image->yuvFormat == OXEL_PIXEL_FORMAT_YUV420) {
    const ExactReciprocal channel = exactReciprocal(0.0f, s.rgbMaxChannelF, 255);
    if (channel.hi != 0.0f) {
      convert420Bytes<kR, kG, kB>(image, rgb, s, channel);
      return;
    }
  }
  convertRows<uint8_t, uint8_t, 4, kR, kG, kB, kA>(image, rgb, s, adjust);
}

template <size_t kFormat>
constexpr void setBytesRows(RGBToYUVKernels& k) {
  constexpr RGBFormatLayout l = kRGBFormatLayouts[kFormat];
  if constexpr (l.channels == 4 && !l.isGray && !l.is565) {
    k.rows[0][0][kFormat] = convertRows4Bytes<l.r, l.g, l.b, l.a>;
  }
}

template <size_t... kFormats>
constexpr void setBytesRows(RGBToYUVKernels& k, std::index_sequence<kFormats...>) {
  (setBytesRows<kFormats>(k), ...);
}

constexpr RGBToYUVKernels avx2Kernels() {
  RGBToYUVKernels k = rgbToYUVRows(KernelLevel::kAvx2);
  setBytesRows(k, std::make_index_sequence<kRGBFormatCount>());
  return k;
}

}  // namespace
}  // namespace oxel

#include "color/avx2_target_end.h"

namespace oxel {
namespace {

constexpr RGBToYUVKernels kAvx2 = avx2Kernels();

}  // namespace

const RGBToYUVKernels* avx2RGBToYUVKernels() { return &kAvx2; }

}  // namespace oxel

#else

namespace oxel {

const RGBToYUVKernels* avx2RGBToYUVKernels() { return nullptr; }

}  // namespace oxel

#endif
