#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "color/reformat.h"
#include "core/checked.h"
#include "core/owners.h"
#include "image/alpha.h"
#include "oxel/oxel.h"

// The row loops below are written so that compilers vectorise them; the hot
// ones also get an AVX2 clone (OXEL_ROW_LOOP).

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OXEL_AVX2_KERNELS 1
#else
#define OXEL_AVX2_KERNELS 0
#endif

namespace oxel {
namespace {

std::atomic<bool> gFastPathsEnabled{true};
std::atomic<bool> gProcessorLoopsEnabled{true};
std::atomic<uint64_t> gFastPathRuns{0};

// Pixels per pass: the float rows of a chunk stay in the L1 cache from one
// pass over them to the next.
constexpr uint32_t kChunk = 256;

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

// How samples of one kind normalise. The floats come first: passed by
// value, they then share one vector register and the maximum takes an
// integer one, where the other order packs an integer and a float into one
// register, which callers assemble through memory at each call.
struct Unorm {
  float bias;
  float range;
  uint32_t maxChannel;
};

// The constant factors of the YUV coefficient matrix, formed as the generic
// path forms them: R = y + r Cr, G = y - 2 (gb Cb + gr Cr) / kg, B = y + b Cb.
struct MatrixFactors {
  float r;   // 2 (1 - kr)
  float b;   // 2 (1 - kb)
  float gb;  // kb (1 - kb)
  float gr;  // kr (1 - kr)
  float kg;
};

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

// A normalised chroma row multiplied by each weight, the products the
// generic kernel forms: w9 by the nearest sample's weight, w3 by a side
// neighbour's, w1 by the diagonal one's. Indexed by chroma column; each
// array also holds a copy of its first value at -1 and of its last one at
// the row's width, so that the edge columns, where the generic path takes
// the nearest column as the horizontal neighbour too, need no test.
struct WeightedRow {
  const float* w9;
  const float* w3;
  const float* w1;
};

// What one luma row blends from one plane: the nearest chroma row and its
// vertical neighbour (the same row where there is none).
struct BilinearRows {
  WeightedRow nearest;
  WeightedRow vertical;

  BilinearRows from(size_t c) const {
    return {{nearest.w9 + c, nearest.w3 + c, nearest.w1 + c},
            {vertical.w9 + c, vertical.w3 + c, vertical.w1 + c}};
  }
};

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
void bilinearTermsRow(const BilinearRows& u, const BilinearRows& v, uint32_t pairs, MatrixFactors f,
                      float* __restrict rTerm, float* __restrict gTerm, float* __restrict bTerm) {
  for (size_t m = 0; m < pairs; ++m) {
    for (size_t k = 0; k < 2; ++k) {
      const ptrdiff_t side = k == 0 ? -1 : 1;
      chromaTerms(bilinearSample(u, m, side), bilinearSample(v, m, side), f, rTerm + 2 * m + k,
                  gTerm + 2 * m + k, bTerm + 2 * m + k);
    }
  }
}

// Whether boundTerm leaves every term of blended chroma alone: the terms
// stay well inside +-4, the margin covering the rounding of the blends and
// of the terms. Normalisation is monotonic, so blends lie within the values
// of the extreme samples. False for infinite or NaN factors, and for kg = 0.
bool termsWithinBounds(MatrixFactors f, Unorm chroma) {
  const double lowest = fabs(unormTableEntry(0, chroma.bias, chroma.range));
  const double highest =
      fabs(unormTableEntry(static_cast<int32_t>(chroma.maxChannel), chroma.bias, chroma.range));
  const double m = 1.01 * (lowest > highest ? lowest : highest);
  return fabs(f.r) * m < 3.9 && fabs(f.b) * m < 3.9 &&
         2.0 * (fabs(f.gb) + fabs(f.gr)) * m < 3.9 * fabs(f.kg);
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

#if OXEL_AVX2_KERNELS
// The same loops eight samples at a time, for processors with AVX2 (chosen
// at run time). Compilers turn the clamp's selects into compare-and-blend
// sequences; max and min instructions do it in two steps with the same NaN
// rule (the second operand wins). The arithmetic is the portable loops',
// operation for operation (division included: no reciprocal, no FMA); the
// last n % 8 samples go through the portable code. Loops that end in it clear
// the upper register halves first: the compiler may jump to the portable
// code without doing so, and SSE code after AVX code pays for dirty ones.
#define OXEL_AVX2 __attribute__((target("avx2")))

inline bool hasAvx2() {
  return gProcessorLoopsEnabled.load(std::memory_order_relaxed) && __builtin_cpu_supports("avx2");
}

template <typename Sample>
OXEL_AVX2 inline __m256 unormLanes(const uint8_t* p, __m256i maxChannel, __m256 bias,
                                   __m256 range) {
  __m256i v;
  if constexpr (sizeof(Sample) == 1) {
    v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  } else {
    v = _mm256_min_epu32(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), maxChannel);
  }
  return _mm256_div_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(v), bias), range);
}

OXEL_AVX2 inline __m256 clampLanes(__m256 v) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

template <typename Sample>
OXEL_AVX2 void matrixRowAvx2(const uint8_t* __restrict luma, const float* __restrict rTerm,
                             const float* __restrict gTerm, const float* __restrict bTerm,
                             uint32_t n, Unorm unorm, float* __restrict r, float* __restrict g,
                             float* __restrict b) {
  const __m256i maxChannel = _mm256_set1_epi32(static_cast<int32_t>(unorm.maxChannel));
  const __m256 bias = _mm256_set1_ps(unorm.bias);
  const __m256 range = _mm256_set1_ps(unorm.range);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 y = unormLanes<Sample>(luma + j * sizeof(Sample), maxChannel, bias, range);
    _mm256_storeu_ps(r + j, clampLanes(_mm256_add_ps(y, _mm256_loadu_ps(rTerm + j))));
    _mm256_storeu_ps(g + j, clampLanes(_mm256_sub_ps(y, _mm256_loadu_ps(gTerm + j))));
    _mm256_storeu_ps(b + j, clampLanes(_mm256_add_ps(y, _mm256_loadu_ps(bTerm + j))));
  }
  for (; j < n; ++j) matrixPixel<Sample>(luma, rTerm, gTerm, bTerm, j, unorm, r, g, b);
}

// The matrix factors in every lane, and the bounds of boundTerm.
struct FactorLanes {
  OXEL_AVX2 explicit FactorLanes(MatrixFactors f)
      : r(_mm256_set1_ps(f.r)),
        b(_mm256_set1_ps(f.b)),
        gb(_mm256_set1_ps(f.gb)),
        gr(_mm256_set1_ps(f.gr)),
        kg(_mm256_set1_ps(f.kg)),
        two(_mm256_set1_ps(2.0f)),
        lowest(_mm256_set1_ps(-4.0f)),
        highest(_mm256_set1_ps(4.0f)) {}
  __m256 r, b, gb, gr, kg, two, lowest, highest;
};

// chromaTerms on eight pairs of chroma values: the R, G and B terms.
// Without kBound, where termsWithinBounds holds, boundTerm is left out.
template <bool kBound = true>
OXEL_AVX2 inline void termLanes(__m256 cb, __m256 cr, const FactorLanes& f, __m256 terms[3]) {
  terms[0] = _mm256_mul_ps(f.r, cr);
  terms[1] = _mm256_div_ps(
      _mm256_mul_ps(f.two, _mm256_add_ps(_mm256_mul_ps(f.gb, cb), _mm256_mul_ps(f.gr, cr))), f.kg);
  terms[2] = _mm256_mul_ps(f.b, cb);
  if constexpr (kBound) {
    // boundTerm: with the bound as first operand, NaN passes through both.
    for (int t = 0; t < 3; ++t) {
      terms[t] = _mm256_max_ps(f.lowest, _mm256_min_ps(f.highest, terms[t]));
    }
  }
}

// The chroma terms eight chroma samples at a time; with kShiftX each value
// is written twice, for the two luma columns that share it.
template <typename Sample, int kShiftX>
OXEL_AVX2 void chromaTermsRowAvx2(const uint8_t* __restrict u, const uint8_t* __restrict v,
                                  uint32_t n, Unorm unorm, MatrixFactors f, float* __restrict rTerm,
                                  float* __restrict gTerm, float* __restrict bTerm) {
  const __m256i maxChannel = _mm256_set1_epi32(static_cast<int32_t>(unorm.maxChannel));
  const __m256 bias = _mm256_set1_ps(unorm.bias);
  const __m256 range = _mm256_set1_ps(unorm.range);
  const FactorLanes factors(f);
  size_t c = 0;
  // As in the luma loop, the next group's samples are divided ahead.
  __m256 nextCb = _mm256_setzero_ps();
  __m256 nextCr = _mm256_setzero_ps();
  if (n >= 8) {
    nextCb = unormLanes<Sample>(u, maxChannel, bias, range);
    nextCr = unormLanes<Sample>(v, maxChannel, bias, range);
  }
  for (; c + 8 <= n; c += 8) {
    const __m256 cb = nextCb;
    const __m256 cr = nextCr;
    if (c + 16 <= n) {
      nextCb = unormLanes<Sample>(u + (c + 8) * sizeof(Sample), maxChannel, bias, range);
      nextCr = unormLanes<Sample>(v + (c + 8) * sizeof(Sample), maxChannel, bias, range);
    }
    __m256 terms[3];
    termLanes(cb, cr, factors, terms);
    float* const out[3] = {rTerm, gTerm, bTerm};
    for (int t = 0; t < 3; ++t) {
      if constexpr (kShiftX == 0) {
        _mm256_storeu_ps(out[t] + c, terms[t]);
      } else {
        const __m256 lo = _mm256_unpacklo_ps(terms[t], terms[t]);  // 0 0 1 1 | 4 4 5 5
        const __m256 hi = _mm256_unpackhi_ps(terms[t], terms[t]);  // 2 2 3 3 | 6 6 7 7
        _mm256_storeu_ps(out[t] + 2 * c, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out[t] + 2 * c + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
      }
    }
  }
  if (c < n) {
    chromaTermsRow<Sample, kShiftX>(u + c * sizeof(Sample), v + c * sizeof(Sample),
                                    static_cast<uint32_t>(n - c), unorm, f, rTerm + (c << kShiftX),
                                    gTerm + (c << kShiftX), bTerm + (c << kShiftX));
  }
}

// The blended chroma of luma columns 2m ... 2m + 15, in luma order: chroma
// columns m ... m + 7 for the even luma columns (left neighbours) and the
// odd ones (right neighbours), then interleaved.
OXEL_AVX2 inline void bilinearLanes(const BilinearRows& rows, size_t m, __m256* first,
                                    __m256* second) {
  const WeightedRow& n = rows.nearest;
  const WeightedRow& v = rows.vertical;
  const __m256 centre = _mm256_loadu_ps(n.w9 + m);
  const __m256 below = _mm256_loadu_ps(v.w3 + m);
  const __m256 even =
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(centre, _mm256_loadu_ps(n.w3 + m - 1)), below),
                    _mm256_loadu_ps(v.w1 + m - 1));
  const __m256 odd =
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(centre, _mm256_loadu_ps(n.w3 + m + 1)), below),
                    _mm256_loadu_ps(v.w1 + m + 1));
  const __m256 lo = _mm256_unpacklo_ps(even, odd);  // columns 0-3 | 8-11
  const __m256 hi = _mm256_unpackhi_ps(even, odd);  // columns 4-7 | 12-15
  *first = _mm256_permute2f128_ps(lo, hi, 0x20);
  *second = _mm256_permute2f128_ps(lo, hi, 0x31);
}

template <bool kBound>
OXEL_AVX2 void bilinearTermsRowAvx2(const BilinearRows& u, const BilinearRows& v, uint32_t pairs,
                                    MatrixFactors f, float* __restrict rTerm,
                                    float* __restrict gTerm, float* __restrict bTerm) {
  const FactorLanes factors(f);
  float* const out[3] = {rTerm, gTerm, bTerm};
  size_t m = 0;
  for (; m + 8 <= pairs; m += 8) {
    __m256 cb[2], cr[2];
    bilinearLanes(u, m, &cb[0], &cb[1]);
    bilinearLanes(v, m, &cr[0], &cr[1]);
    for (int half = 0; half < 2; ++half) {
      __m256 terms[3];
      termLanes<kBound>(cb[half], cr[half], factors, terms);
      for (int t = 0; t < 3; ++t) _mm256_storeu_ps(out[t] + 2 * m + 8 * half, terms[t]);
    }
  }
  _mm256_zeroupper();
  if (m < pairs) {
    bilinearTermsRow(u.from(m), v.from(m), static_cast<uint32_t>(pairs - m), f, rTerm + 2 * m,
                     gTerm + 2 * m, bTerm + 2 * m);
  }
}

template <typename Sample>
OXEL_AVX2 void weightedRowAvx2(const uint8_t* __restrict src, uint32_t n, Unorm unorm,
                               float* __restrict w9, float* __restrict w3, float* __restrict w1) {
  const __m256i maxChannel = _mm256_set1_epi32(static_cast<int32_t>(unorm.maxChannel));
  const __m256 bias = _mm256_set1_ps(unorm.bias);
  const __m256 range = _mm256_set1_ps(unorm.range);
  const __m256 nearest = _mm256_set1_ps(kWeightNearest);
  const __m256 side = _mm256_set1_ps(kWeightSide);
  const __m256 diagonal = _mm256_set1_ps(kWeightDiagonal);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 t = unormLanes<Sample>(src + j * sizeof(Sample), maxChannel, bias, range);
    _mm256_storeu_ps(w9 + j, _mm256_mul_ps(nearest, t));
    _mm256_storeu_ps(w3 + j, _mm256_mul_ps(side, t));
    _mm256_storeu_ps(w1 + j, _mm256_mul_ps(diagonal, t));
  }
  _mm256_zeroupper();
  weightedRow<Sample>(src + j * sizeof(Sample), static_cast<uint32_t>(n - j), unorm, w9 + j, w3 + j,
                      w1 + j);
}

template <typename Sample>
OXEL_AVX2 void unormRowAvx2(const uint8_t* __restrict src, uint32_t n, Unorm unorm,
                            float* __restrict out) {
  const __m256i maxChannel = _mm256_set1_epi32(static_cast<int32_t>(unorm.maxChannel));
  const __m256 bias = _mm256_set1_ps(unorm.bias);
  const __m256 range = _mm256_set1_ps(unorm.range);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(
        out + j, clampLanes(unormLanes<Sample>(src + j * sizeof(Sample), maxChannel, bias, range)));
  }
  for (; j < n; ++j) {
    out[j] = clampUnit(
        unormSample<Sample>(src + j * sizeof(Sample), unorm.maxChannel, unorm.bias, unorm.range));
  }
}
#endif

// The colour loops for one sample size, the AVX2 ones where the processor
// has it.
using ChromaTermsFn = void (*)(const uint8_t*, const uint8_t*, uint32_t, Unorm, MatrixFactors,
                               float*, float*, float*);

using UnormFn = void (*)(const uint8_t*, uint32_t, Unorm, float*);
using WeightedRowFn = void (*)(const uint8_t*, uint32_t, Unorm, float*, float*, float*);
using BilinearTermsFn = void (*)(const BilinearRows&, const BilinearRows&, uint32_t, MatrixFactors,
                                 float*, float*, float*);

template <typename Sample>
struct ColourKernels {
  ChromaTermsFn chromaTerms[2];  // by chromaShiftX
  void (*matrix)(const uint8_t*, const float*, const float*, const float*, uint32_t, Unorm, float*,
                 float*, float*);
  UnormFn unorm;
  WeightedRowFn weighted;
  BilinearTermsFn bilinearTerms[2];  // unbounded (where termsWithinBounds holds), bounded
};

template <typename Sample>
ColourKernels<Sample> colourKernels() {
#if OXEL_AVX2_KERNELS
  if (hasAvx2()) {
    return {{chromaTermsRowAvx2<Sample, 0>, chromaTermsRowAvx2<Sample, 1>},
            matrixRowAvx2<Sample>,
            unormRowAvx2<Sample>,
            weightedRowAvx2<Sample>,
            {bilinearTermsRowAvx2<false>, bilinearTermsRowAvx2<true>}};
  }
#endif
  return {{chromaTermsRow<Sample, 0>, chromaTermsRow<Sample, 1>},
          matrixRow<Sample>,
          unormRow<Sample>,
          weightedRow<Sample>,
          {bilinearTermsRow, bilinearTermsRow}};
}

// Alpha as the generic path reads it for premultiplication: the clamped
// sample over the image's maximum, in [0, 1].
template <typename Sample>
void alphaFactorsRow(const uint8_t* __restrict src, uint32_t n, uint32_t maxChannel,
                     float* __restrict a) {
  const float maxF = static_cast<float>(maxChannel);
  for (size_t j = 0; j < n; ++j) {
    const uint32_t v = loadSample<Sample>(src + j * sizeof(Sample));
    a[j] = clampUnit(static_cast<float>(v < maxChannel ? v : maxChannel) / maxF);
  }
}

// With a in [0, 1] and v in [0, 1], v * a is also the generic result for
// a = 0 (0) and a = 1 (v).
void multiplyRow(float* __restrict v, const float* __restrict a, uint32_t n) {
  for (size_t j = 0; j < n; ++j) v[j] *= a[j];
}

// The generic unpremultiplication: min(v / a, 1) for 0 < a < 1.
void unmultiplyRow(float* __restrict v, const float* __restrict a, uint32_t n) {
  for (size_t j = 0; j < n; ++j) {
    if (a[j] >= 1.0f) continue;
    if (a[j] <= 0.0f) {
      v[j] = 0.0f;
    } else {
      const float q = v[j] / a[j];
      v[j] = q < 1.0f ? q : 1.0f;
    }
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
OXEL_ROW_LOOP void store4Row(uint8_t* __restrict dst, const float* __restrict r,
                             const float* __restrict g, const float* __restrict b,
                             const uint8_t* __restrict alpha, uint32_t n, float maxChannel) {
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
OXEL_ROW_LOOP void store3Row(uint8_t* __restrict dst, const float* __restrict r,
                             const float* __restrict g, const float* __restrict b, const uint8_t*,
                             uint32_t n, float maxChannel) {
  for (size_t j = 0; j < n; ++j) {
    uint8_t* pixel = dst + j * 3 * sizeof(Out);
    storeSample<Out>(pixel + kR * sizeof(Out), static_cast<uint32_t>(quantize(r[j], maxChannel)));
    storeSample<Out>(pixel + kG * sizeof(Out), static_cast<uint32_t>(quantize(g[j], maxChannel)));
    storeSample<Out>(pixel + kB * sizeof(Out), static_cast<uint32_t>(quantize(b[j], maxChannel)));
  }
}

OXEL_ROW_LOOP void store565Row(uint8_t* __restrict dst, const float* __restrict r,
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
OXEL_ROW_LOOP void copy4Row(uint8_t* __restrict dst, const uint8_t* __restrict r,
                            const uint8_t* __restrict g, const uint8_t* __restrict b,
                            const uint8_t* __restrict alpha, uint32_t n) {
  for (size_t j = 0; j < n; ++j) {
    PixelWords<uint8_t, kR, kG, kB, kA, kWriteAlpha>::store(dst + j * 4, r[j], g[j], b[j],
                                                            kWriteAlpha ? alpha + j : nullptr);
  }
}

template <int kR, int kG, int kB>
OXEL_ROW_LOOP void copy3Row(uint8_t* __restrict dst, const uint8_t* __restrict r,
                            const uint8_t* __restrict g, const uint8_t* __restrict b,
                            const uint8_t*, uint32_t n) {
  for (size_t j = 0; j < n; ++j) {
    dst[j * 3 + kR] = r[j];
    dst[j * 3 + kG] = g[j];
    dst[j * 3 + kB] = b[j];
  }
}

OXEL_ROW_LOOP void copy565Row(uint8_t* __restrict dst, const uint8_t* __restrict r,
                              const uint8_t* __restrict g, const uint8_t* __restrict b,
                              const uint8_t*, uint32_t n) {
  for (size_t j = 0; j < n; ++j) storeSample<uint16_t>(dst + j * 2, packRGB565(r[j], g[j], b[j]));
}

using StoreFn = void (*)(uint8_t*, const float*, const float*, const float*, const uint8_t*,
                         uint32_t, float);
using CopyFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                        uint32_t);

template <typename Out>
struct StoreKernels {
  template <int kR, int kG, int kB>
  static StoreFn three() {
    return store3Row<Out, kR, kG, kB>;
  }
  template <int kR, int kG, int kB, int kA, bool kWriteAlpha>
  static StoreFn four() {
    return store4Row<Out, kR, kG, kB, kA, kWriteAlpha>;
  }
};

struct CopyKernels {
  template <int kR, int kG, int kB>
  static CopyFn three() {
    return copy3Row<kR, kG, kB>;
  }
  template <int kR, int kG, int kB, int kA, bool kWriteAlpha>
  static CopyFn four() {
    return copy4Row<kR, kG, kB, kA, kWriteAlpha>;
  }
};

// The kernel for a colour format's channel order (the channel offsets of
// the format table); writeAlpha false leaves the alpha channel of alpha
// formats alone. Null for RGB 565 and the gray formats.
template <typename Kernels, typename Fn>
Fn kernelFor(oxelRGBFormat format, bool writeAlpha) {
  switch (format) {
    case OXEL_RGB_FORMAT_RGB:
      return Kernels::template three<0, 1, 2>();
    case OXEL_RGB_FORMAT_BGR:
      return Kernels::template three<2, 1, 0>();
    case OXEL_RGB_FORMAT_RGBA:
      return writeAlpha ? Kernels::template four<0, 1, 2, 3, true>()
                        : Kernels::template four<0, 1, 2, 3, false>();
    case OXEL_RGB_FORMAT_ARGB:
      return writeAlpha ? Kernels::template four<1, 2, 3, 0, true>()
                        : Kernels::template four<1, 2, 3, 0, false>();
    case OXEL_RGB_FORMAT_BGRA:
      return writeAlpha ? Kernels::template four<2, 1, 0, 3, true>()
                        : Kernels::template four<2, 1, 0, 3, false>();
    case OXEL_RGB_FORMAT_ABGR:
      return writeAlpha ? Kernels::template four<3, 2, 1, 0, true>()
                        : Kernels::template four<3, 2, 1, 0, false>();
    default:
      return nullptr;
  }
}

// Where a four-channel pixel's alpha value comes from in the fused loop.
enum class AlphaSource {
  kRow,     // the row of values the slice conversion writes
  kOpaque,  // one value for every pixel
  kKeep     // the alpha channel is not written
};

// Colour straight into four-channel pixels: the luma loop and the store loop
// in one, for the common case of chroma terms, no alpha mode and the
// processor's AVX2. Without the float rows in between, the loop is no longer
// bound by its stores. Null where it does not apply.
using FusedFn = void (*)(const uint8_t*, const float*, const float*, const float*, uint32_t, Unorm,
                         float, uint8_t*, const uint8_t*, uint32_t);
using BilinearFusedFn = void (*)(const uint8_t*, const BilinearRows&, const BilinearRows&,
                                 MatrixFactors, bool, uint32_t, Unorm, float, uint8_t*,
                                 const uint8_t*, uint32_t);

#if OXEL_AVX2_KERNELS
// Rounds eight values of a channel. The clamp to [0, 1] is left to the
// unsigned saturation of the packs that follow, which turns the
// conversion's result for NaN (0x80000000) and for any value below 0 into 0,
// and anything above the maximum into the maximum where that is the
// channel's saturation value (8-bit channels, and 16-bit channels of depth
// 16); other depths keep the float clamp at 1, as min(1, v), which lets NaN
// through (the second operand wins). With the chroma terms bounded
// (boundTerm), the sums stay within the conversion's range, so every input
// rounds to exactly what clampUnit then quantize give.
template <bool kSaturates>
OXEL_AVX2 inline __m256i roundLanes(__m256 v, __m256 maxChannel) {
  if constexpr (!kSaturates) v = _mm256_min_ps(_mm256_set1_ps(1.0f), v);
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_set1_ps(0.5f), _mm256_mul_ps(v, maxChannel)));
}

// Eight alpha channel values (Out samples) as 32-bit lanes.
template <typename Out>
OXEL_AVX2 inline __m256i alphaLanes(const uint8_t* p) {
  if constexpr (sizeof(Out) == 1) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  } else {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
}

// Eight pixels of rounded channel values (32-bit lanes; below 0 counts as 0)
// into memory; c0 ... c3 are the channels in memory order. The packs
// saturate to the channel size and group each channel's values per 128-bit
// half; a shuffle (bytes) or two unpacks (16-bit values) then interleave
// them. keep marks the bytes of the old pixels that stay (the alpha channel
// when it is not written), or is null.
template <typename Out>
OXEL_AVX2 inline void storePixels4(uint8_t* dst, __m256i c0, __m256i c1, __m256i c2, __m256i c3,
                                   const __m256i* keep) {
  const __m256i p01 = _mm256_packus_epi32(c0, c1);  // c0 0-3, c1 0-3 | c0 4-7, c1 4-7
  const __m256i p23 = _mm256_packus_epi32(c2, c3);
  if constexpr (sizeof(Out) == 1) {
    const __m256i grouped = _mm256_packus_epi16(p01, p23);  // c0 0-3, c1 0-3, c2 0-3, c3 0-3 | ...
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                           4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m256i px = _mm256_shuffle_epi8(grouped, order);
    if (keep) {
      px = _mm256_blendv_epi8(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst)), *keep);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), px);
  } else {
    const __m256i t0 = _mm256_unpacklo_epi16(p01, p23);  // c0 c2 pairs of pixels 0-3 | 4-7
    const __m256i t1 = _mm256_unpackhi_epi16(p01, p23);  // c1 c3 pairs
    const __m256i lo = _mm256_unpacklo_epi16(t0, t1);    // pixels 0, 1 | 4, 5
    const __m256i hi = _mm256_unpackhi_epi16(t0, t1);    // pixels 2, 3 | 6, 7
    __m256i first = _mm256_permute2x128_si256(lo, hi, 0x20);
    __m256i second = _mm256_permute2x128_si256(lo, hi, 0x31);
    if (keep) {
      first = _mm256_blendv_epi8(first, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst)),
                                 *keep);
      second = _mm256_blendv_epi8(
          second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + 32)), *keep);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), second);
  }
}

// Byte mask of one channel in eight (bytes) or four (16-bit values) pixels.
template <typename Out>
OXEL_AVX2 inline __m256i channelBytes(int channel) {
  alignas(32) uint8_t mask[32];
  for (int k = 0; k < 32; ++k) {
    mask[k] = (k / static_cast<int>(sizeof(Out))) % 4 == channel ? 0xFF : 0;
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
}

// The constants of the fused loops.
template <typename Sample, typename Out, int kA>
struct FusedLanes {
  OXEL_AVX2 FusedLanes(Unorm unorm, float maxChannel, uint32_t opaque)
      : sampleMax(_mm256_set1_epi32(static_cast<int32_t>(unorm.maxChannel))),
        bias(_mm256_set1_ps(unorm.bias)),
        range(_mm256_set1_ps(unorm.range)),
        maxF(_mm256_set1_ps(maxChannel)),
        opaqueLanes(_mm256_set1_epi32(static_cast<int32_t>(opaque))),
        keep(channelBytes<Out>(kA)) {}
  OXEL_AVX2 __m256 luma(const uint8_t* p) const {
    return unormLanes<Sample>(p, sampleMax, bias, range);
  }
  __m256i sampleMax;
  __m256 bias, range, maxF;
  __m256i opaqueLanes, keep;
};

// Eight pixels from their normalised luma and their chroma terms (R, G, B).
// alpha: the pixels' alpha values, read for AlphaSource::kRow only.
template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates>
OXEL_AVX2 inline void storeColourLanes(__m256 y, const __m256 terms[3],
                                       const FusedLanes<Sample, Out, kA>& k, uint8_t* dst,
                                       const uint8_t* alpha) {
  __m256i c[4];
  c[kR] = roundLanes<kSaturates>(_mm256_add_ps(y, terms[0]), k.maxF);
  c[kG] = roundLanes<kSaturates>(_mm256_sub_ps(y, terms[1]), k.maxF);
  c[kB] = roundLanes<kSaturates>(_mm256_add_ps(y, terms[2]), k.maxF);
  if constexpr (kAlpha == AlphaSource::kRow) {
    c[kA] = alphaLanes<Out>(alpha);
  } else {
    c[kA] = k.opaqueLanes;  // overwritten by the old values when kept
  }
  storePixels4<Out>(dst, c[0], c[1], c[2], c[3], kAlpha == AlphaSource::kKeep ? &k.keep : nullptr);
}

// The fused loops' last pixels, one at a time.
template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha>
void storeColourPixels(const uint8_t* luma, const float* rTerm, const float* gTerm,
                       const float* bTerm, size_t n, Unorm unorm, float maxChannel, uint8_t* dst,
                       const uint8_t* alpha, uint32_t opaque) {
  constexpr size_t kPixelBytes = 4 * sizeof(Out);
  for (size_t j = 0; j < n; ++j) {
    float r, g, b;
    matrixPixel<Sample>(luma + j * sizeof(Sample), rTerm + j, gTerm + j, bTerm + j, 0, unorm, &r,
                        &g, &b);
    uint8_t* pixel = dst + j * kPixelBytes;
    const uint32_t a =
        kAlpha == AlphaSource::kRow ? loadSample<Out>(alpha + j * sizeof(Out)) : opaque;
    storeSample<Out>(pixel + kR * sizeof(Out), static_cast<uint32_t>(quantize(r, maxChannel)));
    storeSample<Out>(pixel + kG * sizeof(Out), static_cast<uint32_t>(quantize(g, maxChannel)));
    storeSample<Out>(pixel + kB * sizeof(Out), static_cast<uint32_t>(quantize(b, maxChannel)));
    if (kAlpha != AlphaSource::kKeep) storeSample<Out>(pixel + kA * sizeof(Out), a);
  }
}

template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates>
OXEL_AVX2 void matrixStore4Avx2(const uint8_t* __restrict luma, const float* __restrict rTerm,
                                const float* __restrict gTerm, const float* __restrict bTerm,
                                uint32_t n, Unorm unorm, float maxChannel, uint8_t* __restrict dst,
                                const uint8_t* __restrict alpha, uint32_t opaque) {
  const FusedLanes<Sample, Out, kA> lanes(unorm, maxChannel, opaque);
  constexpr size_t kPixelBytes = 4 * sizeof(Out);
  size_t j = 0;
  // The division's latency would hold up each group of eight; the next
  // group's luma is divided before this group's colour is worked out.
  __m256 next = n >= 8 ? lanes.luma(luma) : _mm256_setzero_ps();
  for (; j + 8 <= n; j += 8) {
    const __m256 y = next;
    if (j + 16 <= n) next = lanes.luma(luma + (j + 8) * sizeof(Sample));
    const __m256 terms[3] = {_mm256_loadu_ps(rTerm + j), _mm256_loadu_ps(gTerm + j),
                             _mm256_loadu_ps(bTerm + j)};
    storeColourLanes<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates>(
        y, terms, lanes, dst + j * kPixelBytes,
        kAlpha == AlphaSource::kRow ? alpha + j * sizeof(Out) : nullptr);
  }
  _mm256_zeroupper();
  storeColourPixels<Sample, Out, kR, kG, kB, kA, kAlpha>(
      luma + j * sizeof(Sample), rTerm + j, gTerm + j, bTerm + j, n - j, unorm, maxChannel,
      dst + j * kPixelBytes, kAlpha == AlphaSource::kRow ? alpha + j * sizeof(Out) : nullptr,
      opaque);
}

// The fused loop for bilinear chroma: the chroma terms of sixteen columns
// at a time come from the blends of the weighted rows (u and v start at the
// chunk's first chroma column) and stay in registers. bound: whether
// boundTerm is applied, needed unless termsWithinBounds holds.
template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates>
OXEL_AVX2 void bilinearStore4Avx2(const uint8_t* __restrict luma, const BilinearRows& u,
                                  const BilinearRows& v, MatrixFactors f, bool bound, uint32_t n,
                                  Unorm unorm, float maxChannel, uint8_t* __restrict dst,
                                  const uint8_t* __restrict alpha, uint32_t opaque) {
  const FusedLanes<Sample, Out, kA> lanes(unorm, maxChannel, opaque);
  const FactorLanes factors(f);
  constexpr size_t kPixelBytes = 4 * sizeof(Out);
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m256 y[2] = {lanes.luma(luma + j * sizeof(Sample)),
                         lanes.luma(luma + (j + 8) * sizeof(Sample))};
    __m256 cb[2], cr[2];
    bilinearLanes(u, j / 2, &cb[0], &cb[1]);
    bilinearLanes(v, j / 2, &cr[0], &cr[1]);
    for (size_t half = 0; half < 2; ++half) {
      __m256 terms[3];
      if (bound) {
        termLanes<true>(cb[half], cr[half], factors, terms);
      } else {
        termLanes<false>(cb[half], cr[half], factors, terms);
      }
      const size_t k = j + 8 * half;
      storeColourLanes<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates>(
          y[half], terms, lanes, dst + k * kPixelBytes,
          kAlpha == AlphaSource::kRow ? alpha + k * sizeof(Out) : nullptr);
    }
  }
  _mm256_zeroupper();
  if (j < n) {
    // Fewer than sixteen columns: their terms (one past them when n is odd)
    // go through the portable loop.
    float terms[3][16];
    bilinearTermsRow(u.from(j / 2), v.from(j / 2), static_cast<uint32_t>(n - j + 1) / 2, f,
                     terms[0], terms[1], terms[2]);
    storeColourPixels<Sample, Out, kR, kG, kB, kA, kAlpha>(
        luma + j * sizeof(Sample), terms[0], terms[1], terms[2], n - j, unorm, maxChannel,
        dst + j * kPixelBytes, kAlpha == AlphaSource::kRow ? alpha + j * sizeof(Out) : nullptr,
        opaque);
  }
}

// The fused kernels of one sample size, output channel size, alpha source
// and saturation, by channel order, in the shape kernelFor expects.
template <typename Sample, typename Out, AlphaSource kAlpha, bool kSaturates>
struct FusedKernels {
  template <int kR, int kG, int kB>
  static FusedFn three() {
    return nullptr;
  }
  template <int kR, int kG, int kB, int kA, bool>
  static FusedFn four() {
    return matrixStore4Avx2<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates>;
  }
};

template <typename Sample, typename Out, AlphaSource kAlpha, bool kSaturates>
struct BilinearFusedKernels {
  template <int kR, int kG, int kB>
  static BilinearFusedFn three() {
    return nullptr;
  }
  template <int kR, int kG, int kB, int kA, bool>
  static BilinearFusedFn four() {
    return bilinearStore4Avx2<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates>;
  }
};

template <template <typename, typename, AlphaSource, bool> class Kernels, typename Fn,
          typename Sample, typename Out, bool kSaturates>
Fn fusedKernelForAlpha(oxelRGBFormat format, AlphaSource alpha) {
  // The alpha flag of kernelFor only picks between the two four-channel
  // kernels, which here differ by kAlpha alone.
  switch (alpha) {
    case AlphaSource::kRow:
      return kernelFor<Kernels<Sample, Out, AlphaSource::kRow, kSaturates>, Fn>(format, true);
    case AlphaSource::kOpaque:
      return kernelFor<Kernels<Sample, Out, AlphaSource::kOpaque, kSaturates>, Fn>(format, true);
    case AlphaSource::kKeep:
      return kernelFor<Kernels<Sample, Out, AlphaSource::kKeep, kSaturates>, Fn>(format, true);
  }
  return nullptr;
}

// The kernel of a family for the RGB format and depth, or null without
// AVX2 or for other formats.
template <template <typename, typename, AlphaSource, bool> class Kernels, typename Fn,
          typename Sample>
Fn fusedKernelForDepth(oxelRGBFormat format, uint32_t rgbDepth, AlphaSource alpha) {
  if (!hasAvx2()) return nullptr;
  if (rgbDepth == 8) return fusedKernelForAlpha<Kernels, Fn, Sample, uint8_t, true>(format, alpha);
  if (rgbDepth == 16) {
    return fusedKernelForAlpha<Kernels, Fn, Sample, uint16_t, true>(format, alpha);
  }
  return fusedKernelForAlpha<Kernels, Fn, Sample, uint16_t, false>(format, alpha);
}
#endif

template <typename Sample>
FusedFn fusedKernelFor(oxelRGBFormat format, uint32_t rgbDepth, AlphaSource alpha) {
#if OXEL_AVX2_KERNELS
  return fusedKernelForDepth<FusedKernels, FusedFn, Sample>(format, rgbDepth, alpha);
#else
  (void)format;
  (void)rgbDepth;
  (void)alpha;
  return nullptr;
#endif
}

template <typename Sample>
BilinearFusedFn bilinearFusedKernelFor(oxelRGBFormat format, uint32_t rgbDepth, AlphaSource alpha) {
#if OXEL_AVX2_KERNELS
  return fusedKernelForDepth<BilinearFusedKernels, BilinearFusedFn, Sample>(format, rgbDepth,
                                                                            alpha);
#else
  (void)format;
  (void)rgbDepth;
  (void)alpha;
  return nullptr;
#endif
}

// Where each row's alpha channel values come from when the path writes the
// alpha channel: the values the generic slice conversion writes (a copy or
// rescale of the alpha plane, or opaque), one row at a time.
class AlphaRows {
 public:
  // row: room for width values of the RGB channel size; null when the alpha
  // channel is not written, and row() must not be called.
  AlphaRows(const oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
            uint8_t* row)
      : image_(image), row_(row) {
    if (!row) return;
    params_.width = image->width;
    params_.height = 1;
    params_.dstDepth = rgb->depth;
    params_.dstPlane = row;
    params_.dstRowBytes = 0;  // one row
    params_.dstOffsetBytes = 0;
    params_.dstPixelBytes = s.rgbChannelBytes;
    fromPlane_ = image->alphaPlane && image->alphaRowBytes != 0;
    if (fromPlane_) {
      params_.srcDepth = image->depth;
      params_.srcRowBytes = image->alphaRowBytes;
      params_.srcOffsetBytes = 0;
      params_.srcPixelBytes = s.yuvChannelBytes;
      // Equal depths copy samples unchanged: the plane row itself serves.
      direct_ = image->depth == rgb->depth;
    } else {
      oxelFillAlpha(&params_);
    }
  }

  // True when every row holds the opaque value, which is then value().
  bool opaque() const { return !fromPlane_; }
  uint32_t value(uint32_t channelBytes) const {
    if (params_.width == 0) return 0;
    return channelBytes == 1 ? row_[0] : loadSample<uint16_t>(row_);
  }

  const uint8_t* row(uint32_t i) {
    if (!fromPlane_) return row_;
    const uint8_t* src = image_->alphaPlane + size_t{i} * image_->alphaRowBytes;
    if (direct_) return src;
    params_.srcPlane = src;
    oxelReformatAlpha(&params_);
    return row_;
  }

 private:
  const oxelImage* image_;
  uint8_t* row_;
  oxelAlphaParams params_ = {};
  bool fromPlane_ = false;
  bool direct_ = false;
};

// Carves one oxelAlloc block into the arrays of a slice.
class Arena {
 public:
  // Adds count elements of size bytes, keeping every array 64-byte aligned
  // within the block. False when the total overflows.
  bool reserve(size_t count, size_t size, size_t* offset) {
    size_t bytes;
    size_t padded;
    if (!checkedMul(count, size, &bytes) || !checkedAdd(bytes, size_t{63}, &padded)) return false;
    *offset = total_;
    return checkedAdd(total_, padded & ~size_t{63}, &total_);
  }
  bool allocate() {
    // Over-allocated by 64 bytes so that the arrays can start on a boundary.
    size_t bytes;
    if (!checkedAdd(total_, size_t{64}, &bytes)) return false;
    block_.reset(static_cast<uint8_t*>(oxelAlloc(bytes)));
    if (!block_.get()) return false;
    const uintptr_t address = reinterpret_cast<uintptr_t>(block_.get());
    base_ = block_.get() + ((64 - (address & 63)) & 63);
    return true;
  }
  template <typename T>
  T* at(size_t offset) const {
    return reinterpret_cast<T*>(base_ + offset);
  }

 private:
  BlockOwner<uint8_t> block_;
  uint8_t* base_ = nullptr;
  size_t total_ = 0;
};

// The chroma rows of a slice that bilinear upsampling blends, each
// normalised and weighted once: three per plane, as the luma rows of one
// chroma row also blend the chroma rows above and below it, and the next
// chroma row's luma rows no longer need the row above.
class WeightedChroma {
 public:
  // Floats per chroma column held.
  static constexpr size_t kFloatsPerColumn = 3 * 2 * 3;  // slots, planes, weights

  // storage: room for kFloatsPerColumn * (width + 2) floats; width counts
  // chroma columns.
  WeightedChroma(float* storage, uint32_t width, const uint8_t* planeU, const uint8_t* planeV,
                 uint32_t rowBytesU, uint32_t rowBytesV, Unorm unorm, WeightedRowFn weigh)
      : storage_(storage),
        width_(width),
        planes_{planeU, planeV},
        rowBytes_{rowBytesU, rowBytesV},
        unorm_(unorm),
        weigh_(weigh) {}

  // Row r of plane 0 (U) or 1 (V). Rows r - 1, r and r + 1 can be held at
  // the same time.
  WeightedRow row(int plane, uint32_t r) {
    const uint32_t slot = r % 3;
    const size_t stride = size_t{width_} + 2;
    float* w[3];
    for (size_t k = 0; k < 3; ++k) w[k] = storage_ + ((slot * 2 + plane) * 3 + k) * stride + 1;
    if (rows_[slot][plane] != r) {
      weigh_(planes_[plane] + size_t{r} * rowBytes_[plane], width_, unorm_, w[0], w[1], w[2]);
      for (size_t k = 0; k < 3 && width_ != 0; ++k) {
        w[k][-1] = w[k][0];
        w[k][width_] = w[k][width_ - 1];
      }
      rows_[slot][plane] = r;
    }
    return {w[0], w[1], w[2]};
  }

 private:
  float* storage_;
  uint32_t width_;
  const uint8_t* planes_[2];
  uint32_t rowBytes_[2];
  Unorm unorm_;
  WeightedRowFn weigh_;
  // The row each slot holds; a plane has fewer than UINT32_MAX rows.
  uint32_t rows_[3][2] = {
      {UINT32_MAX, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}};
};

// What decides which specialised path runs, and whether one may.
enum class FastPath { kNone, kCoefficients, kIdentityBytes, kIdentityFloat };

FastPath choosePath(const oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s,
                    oxelAlphaMultiplyMode alphaMode, bool hasChroma) {
  // The generic path takes chroma from the plane pointers, the specialised
  // ones from the strides; a record where the two disagree (a chroma plane
  // without rows, or a stride without a plane) is left to the generic path.
  const bool planesPresent = image->yuvPlanes[OXEL_CHANNEL_U] && image->yuvPlanes[OXEL_CHANNEL_V] &&
                             !s.formatInfo.monochrome;
  if (planesPresent != hasChroma) return FastPath::kNone;

  const bool rgbHasAlpha = s.rgbLayout->hasAlpha;
  if (s.rgbLayout->isGray ||
      (alphaMode != OXEL_ALPHA_MULTIPLY_MODE_NO_OP && !rgbHasAlpha)) {
    return FastPath::kNone;
  }
  // Nearest or bilinear chroma.
  if (s.mode == OXEL_REFORMAT_MODE_YUV_COEFFICIENTS) return FastPath::kCoefficients;
  // 4:4:4, so always nearest chroma.
  if (s.mode == OXEL_REFORMAT_MODE_IDENTITY && s.yuvDepth == 8 && rgb->depth == 8 &&
      image->yuvFormat == OXEL_PIXEL_FORMAT_YUV444 && s.yuvRange == OXEL_RANGE_FULL) {
    // Premultiplication needs the colour as floats, as the generic path
    // computes it; otherwise the samples are the channel values.
    return alphaMode == OXEL_ALPHA_MULTIPLY_MODE_NO_OP ? FastPath::kIdentityBytes
                                                       : FastPath::kIdentityFloat;
  }
  return FastPath::kNone;
}

oxelResult copyIdentityBytes(const oxelImage* image, oxelRGBImage* rgb, const oxelReformatState& s,
                             bool hasChroma, bool writeAlpha) {
  const uint32_t width = image->width;
  BlockOwner<uint8_t> alphaRow;
  if (writeAlpha) {
    alphaRow.reset(static_cast<uint8_t*>(oxelAlloc(width ? width : 1)));
    if (!alphaRow.get()) return OXEL_RESULT_OUT_OF_MEMORY;
  }
  AlphaRows alpha(image, rgb, s, alphaRow.get());
  const CopyFn copy = s.rgbLayout->is565
                          ? copy565Row
                          : kernelFor<CopyKernels, CopyFn>(rgb->format, writeAlpha);
  for (uint32_t i = 0; i < image->height; ++i) {
    const uint8_t* y =
        image->yuvPlanes[OXEL_CHANNEL_Y] + size_t{i} * image->yuvRowBytes[OXEL_CHANNEL_Y];
    // Without chroma, R = G = B = Y.
    const uint8_t* u = y;
    const uint8_t* v = y;
    if (hasChroma) {
      u = image->yuvPlanes[OXEL_CHANNEL_U] + size_t{i} * image->yuvRowBytes[OXEL_CHANNEL_U];
      v = image->yuvPlanes[OXEL_CHANNEL_V] + size_t{i} * image->yuvRowBytes[OXEL_CHANNEL_V];
    }
    copy(rgb->pixels + size_t{i} * rgb->rowBytes, v, y, u, writeAlpha ? alpha.row(i) : nullptr,
         width);
  }
  return OXEL_RESULT_OK;
}

// The float paths: YUV coefficients with nearest or bilinear chroma, and
// identity when colour must be premultiplied or unmultiplied. The work goes a
// chunk of columns at a time over the one or two luma rows that share a
// chroma row: the chunk's chroma terms are computed once, for every luma
// sample that shares them (with bilinear chroma, for each luma row), and
// stay in the L1 cache for the luma loops that follow.
template <typename Sample>
oxelResult convertFloat(const oxelImage* image, oxelRGBImage* rgb, const oxelReformatState& s,
                        oxelAlphaMultiplyMode alphaMode, bool hasChroma, bool writeAlpha,
                        bool identity) {
  const uint32_t width = image->width;
  const uint32_t shiftX = s.formatInfo.chromaShiftX;
  const uint32_t shiftY = s.formatInfo.chromaShiftY;
  const bool matrix = hasChroma && !identity;
  const bool bilinear = matrix && !nearestChroma(image, rgb);
  const bool readAlpha = alphaMode != OXEL_ALPHA_MULTIPLY_MODE_NO_OP && image->alphaPlane;
  const uint32_t chromaWidth = static_cast<uint32_t>((uint64_t{width} + shiftX) >> shiftX);

  // Terms, colour and alpha factors of one chunk, two rows of alpha channel
  // values (a chroma row's luma rows are done side by side) and the
  // weighted chroma rows of bilinear upsampling.
  Arena arena;
  size_t chunks = 0, alphaRows = 0, chromaRows = 0;
  if (!arena.reserve(kChunk, 7 * sizeof(float), &chunks) ||
      (writeAlpha && !arena.reserve(width, 2 * s.rgbChannelBytes, &alphaRows)) ||
      (bilinear && !arena.reserve(size_t{chromaWidth} + 2,
                                  WeightedChroma::kFloatsPerColumn * sizeof(float), &chromaRows)) ||
      !arena.allocate()) {
    return OXEL_RESULT_OUT_OF_MEMORY;
  }
  float* rTerm = arena.at<float>(chunks);
  float* gTerm = rTerm + kChunk;
  float* bTerm = gTerm + kChunk;
  float* chunkR = bTerm + kChunk;
  float* chunkG = chunkR + kChunk;
  float* chunkB = chunkG + kChunk;
  float* chunkA = chunkB + kChunk;

  const uint32_t maxChannel = static_cast<uint32_t>(s.yuvMaxChannel);
  const Unorm unormY = {s.biasY, s.rangeY, maxChannel};
  const Unorm unormUV = {s.biasUV, s.rangeUV, maxChannel};
  const MatrixFactors factors = {2.0f * (1.0f - s.kr), 2.0f * (1.0f - s.kb), s.kb * (1.0f - s.kb),
                                 s.kr * (1.0f - s.kr), s.kg};
  uint8_t* alphaBuffer = writeAlpha ? arena.at<uint8_t>(alphaRows) : nullptr;
  AlphaRows alpha[2] = {
      AlphaRows(image, rgb, s, alphaBuffer),
      AlphaRows(image, rgb, s,
                alphaBuffer ? alphaBuffer + size_t{width} * s.rgbChannelBytes : nullptr)};
  StoreFn store;
  if (s.rgbLayout->is565) {
    store = store565Row;
  } else if (s.rgbChannelBytes == 1) {
    store = kernelFor<StoreKernels<uint8_t>, StoreFn>(rgb->format, writeAlpha);
  } else {
    store = kernelFor<StoreKernels<uint16_t>, StoreFn>(rgb->format, writeAlpha);
  }

  const ColourKernels<Sample> kernels = colourKernels<Sample>();
  AlphaSource alphaSource = AlphaSource::kKeep;
  uint32_t opaque = 0;
  if (writeAlpha) {
    alphaSource = alpha[0].opaque() ? AlphaSource::kOpaque : AlphaSource::kRow;
    opaque = alpha[0].value(s.rgbChannelBytes);
  }
  const bool fusable = matrix && !readAlpha;
  const FusedFn fused =
      fusable && !bilinear ? fusedKernelFor<Sample>(rgb->format, rgb->depth, alphaSource) : nullptr;
  const BilinearFusedFn bilinearFused =
      fusable && bilinear ? bilinearFusedKernelFor<Sample>(rgb->format, rgb->depth, alphaSource)
                          : nullptr;

  const uint8_t* planeY = image->yuvPlanes[OXEL_CHANNEL_Y];
  const uint8_t* planeU = image->yuvPlanes[OXEL_CHANNEL_U];
  const uint8_t* planeV = image->yuvPlanes[OXEL_CHANNEL_V];
  const uint32_t rowBytesY = image->yuvRowBytes[OXEL_CHANNEL_Y];
  const uint32_t rowBytesU = image->yuvRowBytes[OXEL_CHANNEL_U];
  const uint32_t rowBytesV = image->yuvRowBytes[OXEL_CHANNEL_V];
  const size_t sampleBytes = sizeof(Sample);
  const uint32_t groupRows = 1u << shiftY;
  WeightedChroma weighted(arena.at<float>(chromaRows), chromaWidth, planeU, planeV, rowBytesU,
                          rowBytesV, unormUV, kernels.weighted);
  const bool boundTerms = !termsWithinBounds(factors, unormUV);
  const BilinearTermsFn bilinearTerms = kernels.bilinearTerms[boundTerms ? 1 : 0];

  // Slices start on even rows, so a slice's first row starts a chroma row.
  for (uint32_t i0 = 0; i0 < image->height; i0 += groupRows) {
    const uint32_t rows = image->height - i0 < groupRows ? image->height - i0 : groupRows;
    const size_t cy = i0 >> shiftY;
    const uint8_t* rowU = hasChroma ? planeU + cy * rowBytesU : nullptr;
    const uint8_t* rowV = hasChroma ? planeV + cy * rowBytesV : nullptr;
    const uint8_t* rowY[2];
    const uint8_t* rowA[2];
    const uint8_t* alphaValues[2];
    uint8_t* rowOut[2];
    BilinearRows blendU[2], blendV[2];
    for (uint32_t k = 0; k < rows; ++k) {
      const size_t i = size_t{i0} + k;
      rowY[k] = planeY + i * rowBytesY;
      rowA[k] = readAlpha ? image->alphaPlane + i * image->alphaRowBytes : nullptr;
      alphaValues[k] = writeAlpha ? alpha[k].row(static_cast<uint32_t>(i)) : nullptr;
      rowOut[k] = rgb->pixels + i * rgb->rowBytes;
      if (bilinear) {
        const uint32_t ny = bilinearVerticalNeighbour(static_cast<uint32_t>(i), image->height, shiftY);
        blendU[k] = {weighted.row(0, static_cast<uint32_t>(cy)), weighted.row(0, ny)};
        blendV[k] = {weighted.row(1, static_cast<uint32_t>(cy)), weighted.row(1, ny)};
      }
    }

    for (size_t x0 = 0; x0 < width; x0 += kChunk) {
      const uint32_t n = static_cast<uint32_t>(width - x0 < kChunk ? width - x0 : kChunk);
      const size_t sampleOffset = x0 * sampleBytes;
      // kChunk is even, so a chunk starts on a chroma sample of its own.
      const size_t c0 = x0 >> shiftX;
      if (matrix && !bilinear) {
        const uint32_t chromaCount = static_cast<uint32_t>(((x0 + n - 1) >> shiftX) - c0 + 1);
        kernels.chromaTerms[shiftX](rowU + c0 * sampleBytes, rowV + c0 * sampleBytes, chromaCount,
                                    unormUV, factors, rTerm, gTerm, bTerm);
      }
      for (uint32_t k = 0; k < rows; ++k) {
        const uint8_t* alphaChunk =
            alphaValues[k] ? alphaValues[k] + x0 * s.rgbChannelBytes : nullptr;
        uint8_t* out = rowOut[k] + x0 * s.rgbPixelBytes;
        // The weighted rows span the whole width, so the neighbours of a
        // chunk's edge columns are there.
        if (bilinearFused) {
          bilinearFused(rowY[k] + sampleOffset, blendU[k].from(c0), blendV[k].from(c0), factors,
                        boundTerms, n, unormY, s.rgbMaxChannelF, out, alphaChunk, opaque);
          continue;
        }
        if (bilinear) {
          // With n odd, the one term past the chunk's columns still fits
          // the arrays.
          bilinearTerms(blendU[k].from(c0), blendV[k].from(c0), (n + 1) / 2, factors, rTerm, gTerm,
                        bTerm);
        }
        if (fused) {
          fused(rowY[k] + sampleOffset, rTerm, gTerm, bTerm, n, unormY, s.rgbMaxChannelF, out,
                alphaChunk, opaque);
          continue;
        }
        // Clamped colour of the chunk; one shared row when R = G = B.
        float* r = chunkR;
        float* g = chunkR;
        float* b = chunkR;
        if (matrix) {
          g = chunkG;
          b = chunkB;
          kernels.matrix(rowY[k] + sampleOffset, rTerm, gTerm, bTerm, n, unormY, r, g, b);
        } else if (identity && hasChroma) {
          // Identity normalises chroma with the luma range: R = V, G = Y, B = U.
          g = chunkG;
          b = chunkB;
          kernels.unorm(rowV + sampleOffset, n, unormY, r);
          kernels.unorm(rowY[k] + sampleOffset, n, unormY, g);
          kernels.unorm(rowU + sampleOffset, n, unormY, b);
        } else {
          kernels.unorm(rowY[k] + sampleOffset, n, unormY, r);
        }
        if (readAlpha) {
          alphaFactorsRow<Sample>(rowA[k] + sampleOffset, n, maxChannel, chunkA);
          float* channels[3] = {r, g, b};
          const int count = r == g ? 1 : 3;
          for (int c = 0; c < count; ++c) {
            if (alphaMode == OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY) {
              multiplyRow(channels[c], chunkA, n);
            } else {
              unmultiplyRow(channels[c], chunkA, n);
            }
          }
        }
        store(out, r, g, b, alphaChunk, n, s.rgbMaxChannelF);
      }
    }
  }
  return OXEL_RESULT_OK;
}

}  // namespace

oxelResult oxelYUVToRGBFast(const oxelImage* image, oxelRGBImage* rgb,
                            const oxelReformatState* state, oxelAlphaMultiplyMode alphaMode,
                            bool writeAlpha) {
  if (!gFastPathsEnabled.load(std::memory_order_relaxed)) return OXEL_RESULT_NOT_IMPLEMENTED;
  const oxelReformatState& s = *state;
  const bool hasChroma = image->yuvRowBytes[OXEL_CHANNEL_U] != 0 &&
                         image->yuvRowBytes[OXEL_CHANNEL_V] != 0 &&
                         image->yuvFormat != OXEL_PIXEL_FORMAT_YUV400;
  const FastPath path = choosePath(image, rgb, s, alphaMode, hasChroma);
  oxelResult result;
  switch (path) {
    case FastPath::kNone:
      return OXEL_RESULT_NOT_IMPLEMENTED;
    case FastPath::kIdentityBytes:
      result = copyIdentityBytes(image, rgb, s, hasChroma, writeAlpha);
      break;
    case FastPath::kIdentityFloat:
      result = convertFloat<uint8_t>(image, rgb, s, alphaMode, hasChroma, writeAlpha, true);
      break;
    case FastPath::kCoefficients:
      result = s.yuvChannelBytes == 1
                   ? convertFloat<uint8_t>(image, rgb, s, alphaMode, hasChroma, writeAlpha, false)
                   : convertFloat<uint16_t>(image, rgb, s, alphaMode, hasChroma, writeAlpha, false);
      break;
  }
  if (result == OXEL_RESULT_OK) gFastPathRuns.fetch_add(1, std::memory_order_relaxed);
  return result;
}

void oxelSetYUVToRGBFastPathsEnabled(bool enabled) {
  gFastPathsEnabled.store(enabled, std::memory_order_relaxed);
}

void oxelSetYUVToRGBProcessorLoopsEnabled(bool enabled) {
  gProcessorLoopsEnabled.store(enabled, std::memory_order_relaxed);
}

uint64_t oxelYUVToRGBFastPathRuns() { return gFastPathRuns.load(std::memory_order_relaxed); }

}  // namespace oxel
