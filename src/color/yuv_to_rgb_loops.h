#ifndef OXEL_COLOR_YUV_TO_RGB_LOOPS_H
#define OXEL_COLOR_YUV_TO_RGB_LOOPS_H

// The portable row loops of the specialised YUV to RGB paths, written so
// that compilers vectorise them, and the table of them. Each level's file
// compiles its own copy (they have internal linkage) for its instruction
// set: the portable table is these loops as they are, other levels replace
// some with their own and keep the rest, compiled for them. A file that
// sets a target includes this header after its other headers and after
// setting it, so that nothing else it includes is compiled for the target.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "color/reformat.h"
#include "color/rgb_format.h"
#include "color/yuv_to_rgb_kernels.h"

namespace oxel {
namespace {

// The generic clamp to [0, 1]: NaN fails the first test and becomes 0.
inline float clampUnit(float v) {
  v = v > 0.0f ? v : 0.0f;
  return v < 1.0f ? v : 1.0f;
}

// The generic rounding of a value in [0, 1]. The sum lies in [0.5, 65535.5],
// so the signed conversion, which vectorises, gives the same integer as the
// unsigned one.
inline int32_t quantize(float v, float maxChannel) {
  return static_cast<int32_t>(0.5f + v * maxChannel);
}

// A sample normalised as the unorm table would: 16-bit samples are clamped
// to the depth first.
template <typename Sample>
inline float unormSample(const uint8_t* p, uint32_t maxChannel, float bias, float range) {
  uint32_t v = loadSample<Sample>(p);
  // Bytes are 8-bit samples, always within the table.
  if (sizeof(Sample) > 1) v = v < maxChannel ? v : maxChannel;
  return unormTableEntry(static_cast<int32_t>(v), bias, range);
}

// Chroma terms beyond +-4 give the same clamped colour as +-4 itself, since
// a luma value lies within about -0.08 ... 1.1: both sums leave [0, 1] on
// the same side. Bounded there (NaN stays NaN), the unclamped sums of the
// fused loop stay within the range of a 32-bit conversion.
inline float boundTerm(float t) {
  if (t > 4.0f) return 4.0f;
  return t < -4.0f ? -4.0f : t;
}

// The bounded chroma terms of one pair of normalised chroma values.
inline void chromaTerms(float cb, float cr, MatrixFactors f, float* r, float* g, float* b) {
  *r = boundTerm(f.r * cr);
  *g = boundTerm(2.0f * (f.gb * cb + f.gr * cr) / f.kg);
  *b = boundTerm(f.b * cb);
}

// The chroma terms of a row of n chroma samples, each written to the
// 2^kShiftX luma columns that share it.
template <typename Sample, int kShiftX>
void chromaTermsRow(const uint8_t* __restrict u, const uint8_t* __restrict v, uint32_t n,
                    Unorm unorm, MatrixFactors f, float* __restrict rTerm, float* __restrict gTerm,
                    float* __restrict bTerm) {
  for (size_t c = 0; c < n; ++c) {
    const float cb =
        unormSample<Sample>(u + c * sizeof(Sample), unorm.maxChannel, unorm.bias, unorm.range);
    const float cr =
        unormSample<Sample>(v + c * sizeof(Sample), unorm.maxChannel, unorm.bias, unorm.range);
    float r, g, b;
    chromaTerms(cb, cr, f, &r, &g, &b);
    for (size_t k = 0; k < (size_t{1} << kShiftX); ++k) {
      rTerm[(c << kShiftX) + k] = r;
      gTerm[(c << kShiftX) + k] = g;
      bTerm[(c << kShiftX) + k] = b;
    }
  }
}

// The bilinear kernel's weights: nearest sample, horizontal and vertical
// neighbours, diagonal one.
constexpr float kWeightNearest = 0.5625f;
constexpr float kWeightSide = 0.1875f;
constexpr float kWeightDiagonal = 0.0625f;

// The generic kernel's sum for chroma column c, left to right; side (-1 or
// +1) leads to the horizontal neighbour. The neighbour's index is signed:
// at column 0 it is -1, the edge copy, which as a size_t would wrap.
inline float bilinearSample(const BilinearRows& rows, size_t c, ptrdiff_t side) {
  const ptrdiff_t neighbour = static_cast<ptrdiff_t>(c) + side;
  return rows.nearest.w9[c] + rows.nearest.w3[neighbour] + rows.vertical.w3[c] +
         rows.vertical.w1[neighbour];
}

// n samples normalised and weighted into w9, w3 and w1 (see WeightedRow).
template <typename Sample>
void weightedRow(const uint8_t* __restrict src, uint32_t n, Unorm unorm, float* __restrict w9,
                 float* __restrict w3, float* __restrict w1) {
  for (size_t j = 0; j < n; ++j) {
    const float t =
        unormSample<Sample>(src + j * sizeof(Sample), unorm.maxChannel, unorm.bias, unorm.range);
    w9[j] = kWeightNearest * t;
    w3[j] = kWeightSide * t;
    w1[j] = kWeightDiagonal * t;
  }
}

// The chroma terms of 2 * pairs luma columns from bilinear chroma: columns 2m
// and 2m + 1 share nearest chroma column m and take their horizontal
// neighbour from m - 1 and m + 1.
inline void bilinearTermsRow(const BilinearRows& u, const BilinearRows& v, uint32_t pairs,
                             MatrixFactors f, float* __restrict rTerm, float* __restrict gTerm,
                             float* __restrict bTerm) {
  for (size_t m = 0; m < pairs; ++m) {
    for (size_t k = 0; k < 2; ++k) {
      const ptrdiff_t side = k == 0 ? -1 : 1;
      chromaTerms(bilinearSample(u, m, side), bilinearSample(v, m, side), f, rTerm + 2 * m + k,
                  gTerm + 2 * m + k, bTerm + 2 * m + k);
    }
  }
}

// Clamped colour of pixel j from its luma sample and chroma terms.
template <typename Sample>
inline void matrixPixel(const uint8_t* luma, const float* rTerm, const float* gTerm,
                        const float* bTerm, size_t j, Unorm unorm, float* r, float* g, float* b) {
  const float y =
      unormSample<Sample>(luma + j * sizeof(Sample), unorm.maxChannel, unorm.bias, unorm.range);
  r[j] = clampUnit(y + rTerm[j]);
  g[j] = clampUnit(y - gTerm[j]);
  b[j] = clampUnit(y + bTerm[j]);
}

template <typename Sample>
void matrixRow(const uint8_t* __restrict luma, const float* __restrict rTerm,
               const float* __restrict gTerm, const float* __restrict bTerm, uint32_t n,
               Unorm unorm, float* __restrict r, float* __restrict g, float* __restrict b) {
  for (size_t j = 0; j < n; ++j) matrixPixel<Sample>(luma, rTerm, gTerm, bTerm, j, unorm, r, g, b);
}

// Clamped normalised samples: colour without chroma (R = G = B = y), and the
// channels of the identity matrix.
template <typename Sample>
void unormRow(const uint8_t* __restrict src, uint32_t n, Unorm unorm, float* __restrict out) {
  for (size_t j = 0; j < n; ++j) {
    out[j] = clampUnit(
        unormSample<Sample>(src + j * sizeof(Sample), unorm.maxChannel, unorm.bias, unorm.range));
  }
}

// Where channel slot k of a 32-bit word holding 32 / bits channels sits:
// the lowest address holds the lowest bits on little-endian machines.
constexpr int slotShift(int slot, int bits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return (32 / bits - 1 - slot) * bits;
#else
  return slot * bits;
#endif
}

// Four-channel pixels (RGBA, ARGB, BGRA, ABGR) are assembled in 32-bit words,
// one per pixel for bytes and two for 16-bit channels, which vectorises where
// separate narrow stores would not. kR, kG, kB and kA are channel indices in
// the pixel; kWriteAlpha false keeps the alpha channel's old value.
template <typename Out, int kR, int kG, int kB, int kA, bool kWriteAlpha>
struct PixelWords {
  static constexpr int kBits = 8 * sizeof(Out);
  static constexpr int kPerWord = 32 / kBits;
  static constexpr int kWords = 4 / kPerWord;
  static constexpr uint32_t kChannelMask = sizeof(Out) == 1 ? 0xFFu : 0xFFFFu;

  static void store(uint8_t* pixel, uint32_t r, uint32_t g, uint32_t b, const uint8_t* alpha) {
    uint32_t words[kWords] = {};
    words[kR / kPerWord] |= r << slotShift(kR % kPerWord, kBits);
    words[kG / kPerWord] |= g << slotShift(kG % kPerWord, kBits);
    words[kB / kPerWord] |= b << slotShift(kB % kPerWord, kBits);
    const int alphaShift = slotShift(kA % kPerWord, kBits);
    if (kWriteAlpha) {
      words[kA / kPerWord] |= loadSample<Out>(alpha) << alphaShift;
    } else {
      words[kA / kPerWord] |=
          loadSample<uint32_t>(pixel + (kA / kPerWord) * 4) & (kChannelMask << alphaShift);
    }
    for (int w = 0; w < kWords; ++w) memcpy(pixel + 4 * w, &words[w], 4);
  }
};

// Rounds n pixels of colour in [0, 1] into a row of four-channel pixels.
template <typename Out, int kR, int kG, int kB, int kA, bool kWriteAlpha>
void store4Row(uint8_t* __restrict dst, const float* __restrict r, const float* __restrict g,
               const float* __restrict b, const uint8_t* __restrict alpha, uint32_t n,
               float maxChannel) {
  for (size_t j = 0; j < n; ++j) {
    PixelWords<Out, kR, kG, kB, kA, kWriteAlpha>::store(
        dst + j * 4 * sizeof(Out), static_cast<uint32_t>(quantize(r[j], maxChannel)),
        static_cast<uint32_t>(quantize(g[j], maxChannel)),
        static_cast<uint32_t>(quantize(b[j], maxChannel)),
        kWriteAlpha ? alpha + j * sizeof(Out) : nullptr);
  }
}

// Rounds n pixels of colour into a row of three-channel pixels (RGB, BGR).
template <typename Out, int kR, int kG, int kB>
void store3Row(uint8_t* __restrict dst, const float* __restrict r, const float* __restrict g,
               const float* __restrict b, const uint8_t*, uint32_t n, float maxChannel) {
  for (size_t j = 0; j < n; ++j) {
    uint8_t* pixel = dst + j * 3 * sizeof(Out);
    storeSample<Out>(pixel + kR * sizeof(Out), static_cast<uint32_t>(quantize(r[j], maxChannel)));
    storeSample<Out>(pixel + kG * sizeof(Out), static_cast<uint32_t>(quantize(g[j], maxChannel)));
    storeSample<Out>(pixel + kB * sizeof(Out), static_cast<uint32_t>(quantize(b[j], maxChannel)));
  }
}

inline void store565Row(uint8_t* __restrict dst, const float* __restrict r,
                        const float* __restrict g, const float* __restrict b, const uint8_t*,
                        uint32_t n, float maxChannel) {
  for (size_t j = 0; j < n; ++j) {
    const uint32_t r8 = static_cast<uint32_t>(quantize(r[j], maxChannel));
    const uint32_t g8 = static_cast<uint32_t>(quantize(g[j], maxChannel));
    const uint32_t b8 = static_cast<uint32_t>(quantize(b[j], maxChannel));
    storeSample<uint16_t>(dst + j * 2, packRGB565(r8, g8, b8));
  }
}

// The identity byte copy: 8-bit full-range samples are their own 8-bit
// channel values.
template <int kR, int kG, int kB, int kA, bool kWriteAlpha>
void copy4Row(uint8_t* __restrict dst, const uint8_t* __restrict r, const uint8_t* __restrict g,
              const uint8_t* __restrict b, const uint8_t* __restrict alpha, uint32_t n) {
  for (size_t j = 0; j < n; ++j) {
    PixelWords<uint8_t, kR, kG, kB, kA, kWriteAlpha>::store(dst + j * 4, r[j], g[j], b[j],
                                                            kWriteAlpha ? alpha + j : nullptr);
  }
}

template <int kR, int kG, int kB>
void copy3Row(uint8_t* __restrict dst, const uint8_t* __restrict r, const uint8_t* __restrict g,
              const uint8_t* __restrict b, const uint8_t*, uint32_t n) {
  for (size_t j = 0; j < n; ++j) {
    dst[j * 3 + kR] = r[j];
    dst[j * 3 + kG] = g[j];
    dst[j * 3 + kB] = b[j];
  }
}

inline void copy565Row(uint8_t* __restrict dst, const uint8_t* __restrict r,
                       const uint8_t* __restrict g, const uint8_t* __restrict b, const uint8_t*,
                       uint32_t n) {
  for (size_t j = 0; j < n; ++j) storeSample<uint16_t>(dst + j * 2, packRGB565(r[j], g[j], b[j]));
}

// The store and copy loops of a format, their channel order taken from the
// layout table.
template <typename Out, size_t kFormat, bool kWriteAlpha>
constexpr StoreFn storeLoop() {
  constexpr RGBFormatLayout l = kRGBFormatLayouts[kFormat];
  if constexpr (l.isGray || (l.is565 && sizeof(Out) != 1)) {
    return nullptr;
  } else if constexpr (l.is565) {
    return store565Row;
  } else if constexpr (l.channels == 3) {
    return store3Row<Out, l.r, l.g, l.b>;
  } else {
    return store4Row<Out, l.r, l.g, l.b, l.a, kWriteAlpha>;
  }
}

template <size_t kFormat, bool kWriteAlpha>
constexpr CopyFn copyLoop() {
  constexpr RGBFormatLayout l = kRGBFormatLayouts[kFormat];
  if constexpr (l.isGray) {
    return nullptr;
  } else if constexpr (l.is565) {
    return copy565Row;
  } else if constexpr (l.channels == 3) {
    return copy3Row<l.r, l.g, l.b>;
  } else {
    return copy4Row<l.r, l.g, l.b, l.a, kWriteAlpha>;
  }
}

template <size_t... kFormats>
constexpr void setPixelLoops(YUVToRGBKernels& k, std::index_sequence<kFormats...>) {
  ((k.store[0][kFormats][0] = storeLoop<uint8_t, kFormats, false>(),
    k.store[0][kFormats][1] = storeLoop<uint8_t, kFormats, true>(),
    k.store[1][kFormats][0] = storeLoop<uint16_t, kFormats, false>(),
    k.store[1][kFormats][1] = storeLoop<uint16_t, kFormats, true>(),
    k.copy[kFormats][0] = copyLoop<kFormats, false>(),
    k.copy[kFormats][1] = copyLoop<kFormats, true>()),
   ...);
}

template <typename Sample>
constexpr YUVToRGBSampleKernels sampleLoops() {
  YUVToRGBSampleKernels k = {};
  k.chromaTerms[0] = chromaTermsRow<Sample, 0>;
  k.chromaTerms[1] = chromaTermsRow<Sample, 1>;
  k.matrix = matrixRow<Sample>;
  k.unorm = unormRow<Sample>;
  k.weighted = weightedRow<Sample>;
  return k;
}

// Every entry these loops fill, for the given level; no fused kernels.
constexpr YUVToRGBKernels portableLoops(KernelLevel level) {
  YUVToRGBKernels k = {};
  k.level = level;
  k.samples[0] = sampleLoops<uint8_t>();
  k.samples[1] = sampleLoops<uint16_t>();
  // The portable blend always bounds its terms.
  k.bilinearTerms[0] = bilinearTermsRow;
  k.bilinearTerms[1] = bilinearTermsRow;
  setPixelLoops(k, std::make_index_sequence<kRGBFormatCount>());
  return k;
}

}  // namespace
}  // namespace oxel

#endif
