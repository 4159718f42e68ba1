// The AVX2 level: hand-written kernels eight samples at a time, and the
// portable loops compiled for AVX2 for the rest of the table and for the
// last n % 8 samples. Compilers turn the clamp's selects into
// compare-and-blend sequences; max and min instructions do it in two steps
// with the same NaN rule (the second operand wins). The arithmetic is the
// portable loops', operation for operation (division included: no
// reciprocal, no FMA, which AVX2 does not bring, and the library builds with
// -ffp-contract=off), so every kernel rounds as the portable one does.
#include "color/yuv_to_rgb_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "color/reformat.h"
#include "color/rgb_format.h"
#include "oxel/oxel.h"

#include "color/avx2_target_begin.h"

#include "color/yuv_to_rgb_loops.h"

namespace oxel {
namespace {

// How UnormLanes divides: as chosen for its Unorm, or always one way.
enum class Normalise { kChosen, kProducts, kDivision };

// The normalisation of one kind of sample in every lane.
struct UnormLanes {
  explicit UnormLanes(Unorm unorm)
      : maxChannel(_mm256_set1_epi32(static_cast<int32_t>(unorm.maxChannel))),
        bias(_mm256_set1_ps(unorm.bias)),
        range(_mm256_set1_ps(unorm.range)),
        hi(_mm256_set1_ps(unorm.reciprocal.hi)),
        lo(_mm256_set1_ps(unorm.reciprocal.lo)),
        exact(unorm.reciprocal.hi != 0.0f) {}
  // Eight samples from p, normalised as unormSample does: by the exact
  // products where there are some, else by the division; kHow fixes the
  // choice for loops that make it once.
  template <typename Sample, Normalise kHow = Normalise::kChosen>
  __m256 load(const uint8_t* p) const {
    __m256i v;
    if constexpr (sizeof(Sample) == 1) {
      v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    } else {
      v = _mm256_min_epu32(
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), maxChannel);
    }
    const __m256 a = _mm256_sub_ps(_mm256_cvtepi32_ps(v), bias);
    const bool products = kHow == Normalise::kChosen ? exact : kHow == Normalise::kProducts;
    if (products) return _mm256_add_ps(_mm256_mul_ps(a, hi), _mm256_mul_ps(a, lo));
    return _mm256_div_ps(a, range);
  }
  __m256i maxChannel;
  __m256 bias, range, hi, lo;
  bool exact;
};

inline __m256 clampLanes(__m256 v) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

template <typename Sample>
void matrixRowAvx2(const uint8_t* __restrict luma, const float* __restrict rTerm,
                   const float* __restrict gTerm, const float* __restrict bTerm, uint32_t n,
                   Unorm unorm, float* __restrict r, float* __restrict g, float* __restrict b) {
  const UnormLanes lanes(unorm);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 y = lanes.load<Sample>(luma + j * sizeof(Sample));
    _mm256_storeu_ps(r + j, clampLanes(_mm256_add_ps(y, _mm256_loadu_ps(rTerm + j))));
    _mm256_storeu_ps(g + j, clampLanes(_mm256_sub_ps(y, _mm256_loadu_ps(gTerm + j))));
    _mm256_storeu_ps(b + j, clampLanes(_mm256_add_ps(y, _mm256_loadu_ps(bTerm + j))));
  }
  for (; j < n; ++j) matrixPixel<Sample>(luma, rTerm, gTerm, bTerm, j, unorm, r, g, b);
}

// The matrix factors in every lane, and the bounds of boundTerm.
struct FactorLanes {
  explicit FactorLanes(MatrixFactors f)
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
inline void termLanes(__m256 cb, __m256 cr, const FactorLanes& f, __m256 terms[3]) {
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
void chromaTermsRowAvx2(const uint8_t* __restrict u, const uint8_t* __restrict v, uint32_t n,
                        Unorm unorm, MatrixFactors f, float* __restrict rTerm,
                        float* __restrict gTerm, float* __restrict bTerm) {
  const UnormLanes lanes(unorm);
  const FactorLanes factors(f);
  size_t c = 0;
  // As in the luma loop, the next group's samples are divided ahead.
  __m256 nextCb = _mm256_setzero_ps();
  __m256 nextCr = _mm256_setzero_ps();
  if (n >= 8) {
    nextCb = lanes.load<Sample>(u);
    nextCr = lanes.load<Sample>(v);
  }
  for (; c + 8 <= n; c += 8) {
    const __m256 cb = nextCb;
    const __m256 cr = nextCr;
    if (c + 16 <= n) {
      nextCb = lanes.load<Sample>(u + (c + 8) * sizeof(Sample));
      nextCr = lanes.load<Sample>(v + (c + 8) * sizeof(Sample));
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
inline void bilinearLanes(const BilinearRows& rows, size_t m, __m256* first, __m256* second) {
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
void bilinearTermsRowAvx2(const BilinearRows& u, const BilinearRows& v, uint32_t pairs,
                          MatrixFactors f, float* __restrict rTerm, float* __restrict gTerm,
                          float* __restrict bTerm) {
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
  if (m < pairs) {
    bilinearTermsRow(u.from(m), v.from(m), static_cast<uint32_t>(pairs - m), f, rTerm + 2 * m,
                     gTerm + 2 * m, bTerm + 2 * m);
  }
}

template <typename Sample>
void weightedRowAvx2(const uint8_t* __restrict src, uint32_t n, Unorm unorm, float* __restrict w9,
                     float* __restrict w3, float* __restrict w1) {
  const UnormLanes lanes(unorm);
  const __m256 nearest = _mm256_set1_ps(kWeightNearest);
  const __m256 side = _mm256_set1_ps(kWeightSide);
  const __m256 diagonal = _mm256_set1_ps(kWeightDiagonal);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 t = lanes.load<Sample>(src + j * sizeof(Sample));
    _mm256_storeu_ps(w9 + j, _mm256_mul_ps(nearest, t));
    _mm256_storeu_ps(w3 + j, _mm256_mul_ps(side, t));
    _mm256_storeu_ps(w1 + j, _mm256_mul_ps(diagonal, t));
  }
  weightedRow<Sample>(src + j * sizeof(Sample), static_cast<uint32_t>(n - j), unorm, w9 + j, w3 + j,
                      w1 + j);
}

template <typename Sample>
void unormRowAvx2(const uint8_t* __restrict src, uint32_t n, Unorm unorm, float* __restrict out) {
  const UnormLanes lanes(unorm);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(out + j, clampLanes(lanes.load<Sample>(src + j * sizeof(Sample))));
  }
  for (; j < n; ++j) {
    out[j] = clampUnit(
        unormSample<Sample>(src + j * sizeof(Sample), unorm.maxChannel, unorm.bias, unorm.range));
  }
}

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
inline __m256i roundLanes(__m256 v, __m256 maxChannel) {
  if constexpr (!kSaturates) v = _mm256_min_ps(_mm256_set1_ps(1.0f), v);
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_set1_ps(0.5f), _mm256_mul_ps(v, maxChannel)));
}

// Eight alpha channel values (Out samples) as 32-bit lanes.
template <typename Out>
inline __m256i alphaLanes(const uint8_t* p) {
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
inline void storePixels4(uint8_t* dst, __m256i c0, __m256i c1, __m256i c2, __m256i c3,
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
inline __m256i channelBytes(int channel) {
  alignas(32) uint8_t mask[32];
  for (int k = 0; k < 32; ++k) {
    mask[k] = (k / static_cast<int>(sizeof(Out))) % 4 == channel ? 0xFF : 0;
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
}

// The constants of the fused loops.
template <typename Sample, typename Out, int kA>
struct FusedLanes {
  FusedLanes(Unorm unorm, float maxChannel, uint32_t opaque)
      : samples(unorm),
        maxF(_mm256_set1_ps(maxChannel)),
        opaqueLanes(_mm256_set1_epi32(static_cast<int32_t>(opaque))),
        keep(channelBytes<Out>(kA)) {}
  template <Normalise kHow = Normalise::kChosen>
  __m256 luma(const uint8_t* p) const {
    return samples.load<Sample, kHow>(p);
  }
  UnormLanes samples;
  __m256 maxF;
  __m256i opaqueLanes, keep;
};

// Eight pixels from their normalised luma and their chroma terms (R, G, B).
// alpha: the pixels' alpha values, read for AlphaSource::kRow only.
template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates>
inline void storeColourLanes(__m256 y, const __m256 terms[3], const FusedLanes<Sample, Out, kA>& k,
                             uint8_t* dst, const uint8_t* alpha) {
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
void matrixStore4Avx2(const uint8_t* __restrict luma, const float* __restrict rTerm,
                      const float* __restrict gTerm, const float* __restrict bTerm, uint32_t n,
                      Unorm unorm, float maxChannel, uint8_t* __restrict dst,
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
  storeColourPixels<Sample, Out, kR, kG, kB, kA, kAlpha>(
      luma + j * sizeof(Sample), rTerm + j, gTerm + j, bTerm + j, n - j, unorm, maxChannel,
      dst + j * kPixelBytes, kAlpha == AlphaSource::kRow ? alpha + j * sizeof(Out) : nullptr,
      opaque);
}

// The fused loop for bilinear chroma: the chroma terms of sixteen columns
// at a time come from the blends of the weighted rows (u and v start at the
// chunk's first chroma column) and stay in registers. kBound: whether
// boundTerm is applied, needed unless termsWithinBounds holds; kHow: how
// luma normalises, chosen once per call so that the loop has no branch.
template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates, bool kBound, Normalise kHow>
void bilinearStore4Loop(const uint8_t* __restrict luma, const BilinearRows& u,
                        const BilinearRows& v, MatrixFactors f, uint32_t n, Unorm unorm,
                        float maxChannel, uint8_t* __restrict dst, const uint8_t* __restrict alpha,
                        uint32_t opaque) {
  const FusedLanes<Sample, Out, kA> lanes(unorm, maxChannel, opaque);
  const FactorLanes factors(f);
  // Copied, so that the stores into the pixels need not reload them.
  const BilinearRows rowsU = u, rowsV = v;
  constexpr size_t kPixelBytes = 4 * sizeof(Out);
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256 cb[2], cr[2];
    bilinearLanes(rowsU, j / 2, &cb[0], &cb[1]);
    bilinearLanes(rowsV, j / 2, &cr[0], &cr[1]);
    for (size_t half = 0; half < 2; ++half) {
      const size_t k = j + 8 * half;
      __m256 terms[3];
      termLanes<kBound>(cb[half], cr[half], factors, terms);
      storeColourLanes<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates>(
          lanes.template luma<kHow>(luma + k * sizeof(Sample)), terms, lanes,
          dst + k * kPixelBytes, kAlpha == AlphaSource::kRow ? alpha + k * sizeof(Out) : nullptr);
    }
  }
  if (j < n) {
    // Fewer than sixteen columns: their terms (one past them when n is odd)
    // go through the portable loop.
    float terms[3][16];
    bilinearTermsRow(rowsU.from(j / 2), rowsV.from(j / 2), static_cast<uint32_t>(n - j + 1) / 2, f,
                     terms[0], terms[1], terms[2]);
    storeColourPixels<Sample, Out, kR, kG, kB, kA, kAlpha>(
        luma + j * sizeof(Sample), terms[0], terms[1], terms[2], n - j, unorm, maxChannel,
        dst + j * kPixelBytes, kAlpha == AlphaSource::kRow ? alpha + j * sizeof(Out) : nullptr,
        opaque);
  }
}

template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates>
void bilinearStore4Avx2(const uint8_t* __restrict luma, const BilinearRows& u,
                        const BilinearRows& v, MatrixFactors f, bool bound, uint32_t n, Unorm unorm,
                        float maxChannel, uint8_t* __restrict dst, const uint8_t* __restrict alpha,
                        uint32_t opaque) {
  using Loop = void (*)(const uint8_t*, const BilinearRows&, const BilinearRows&, MatrixFactors,
                        uint32_t, Unorm, float, uint8_t*, const uint8_t*, uint32_t);
  // By bound, then by whether luma has exact products.
  static constexpr Loop kLoops[2][2] = {
      {bilinearStore4Loop<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates, false,
                          Normalise::kDivision>,
       bilinearStore4Loop<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates, false,
                          Normalise::kProducts>},
      {bilinearStore4Loop<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates, true,
                          Normalise::kDivision>,
       bilinearStore4Loop<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates, true,
                          Normalise::kProducts>}};
  kLoops[bound ? 1 : 0][unorm.reciprocal.hi != 0.0f ? 1 : 0](luma, u, v, f, n, unorm, maxChannel,
                                                             dst, alpha, opaque);
}

// The fused loop for nearest chroma, two luma columns per chroma sample:
// the terms of eight chroma samples, each doubled for its two columns, serve
// sixteen columns of every row.
template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates, Normalise kHow>
void nearestStore4Loop(const NearestRows& group, const uint8_t* __restrict u,
                       const uint8_t* __restrict v, uint32_t n, Unorm unormY, Unorm unormUV,
                       MatrixFactors f, float maxChannel, uint32_t opaque) {
  // Copied, so that the stores into the rows need not reload them.
  const uint32_t count = group.count;
  const uint8_t* const luma[2] = {group.luma[0], group.luma[1]};
  uint8_t* const dst[2] = {group.dst[0], group.dst[1]};
  const uint8_t* const alpha[2] = {group.alpha[0], group.alpha[1]};
  const FusedLanes<Sample, Out, kA> lanes(unormY, maxChannel, opaque);
  const UnormLanes chroma(unormUV);
  const FactorLanes factors(f);
  constexpr size_t kPixelBytes = 4 * sizeof(Out);
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const size_t c = j / 2;
    __m256 terms[3];
    termLanes(chroma.load<Sample, kHow>(u + c * sizeof(Sample)),
              chroma.load<Sample, kHow>(v + c * sizeof(Sample)), factors, terms);
    __m256 doubled[2][3];
    for (int t = 0; t < 3; ++t) {
      const __m256 lo = _mm256_unpacklo_ps(terms[t], terms[t]);  // 0 0 1 1 | 4 4 5 5
      const __m256 hi = _mm256_unpackhi_ps(terms[t], terms[t]);  // 2 2 3 3 | 6 6 7 7
      doubled[0][t] = _mm256_permute2f128_ps(lo, hi, 0x20);
      doubled[1][t] = _mm256_permute2f128_ps(lo, hi, 0x31);
    }
    for (uint32_t r = 0; r < count; ++r) {
      for (size_t half = 0; half < 2; ++half) {
        const size_t k = j + 8 * half;
        storeColourLanes<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates>(
            lanes.template luma<kHow>(luma[r] + k * sizeof(Sample)), doubled[half], lanes,
            dst[r] + k * kPixelBytes,
            kAlpha == AlphaSource::kRow ? alpha[r] + k * sizeof(Out) : nullptr);
      }
    }
  }
  if (j < n) {
    // Fewer than sixteen columns: their terms (one past them when n is odd)
    // go through the portable loop.
    float terms[3][16];
    const size_t c = j / 2;
    chromaTermsRow<Sample, 1>(u + c * sizeof(Sample), v + c * sizeof(Sample),
                              static_cast<uint32_t>(n - j + 1) / 2, unormUV, f, terms[0], terms[1],
                              terms[2]);
    for (uint32_t r = 0; r < count; ++r) {
      storeColourPixels<Sample, Out, kR, kG, kB, kA, kAlpha>(
          luma[r] + j * sizeof(Sample), terms[0], terms[1], terms[2], n - j, unormY, maxChannel,
          dst[r] + j * kPixelBytes,
          kAlpha == AlphaSource::kRow ? alpha[r] + j * sizeof(Out) : nullptr, opaque);
    }
  }
}

// The products where both normalisations have them (the usual case), the
// divisions otherwise, chosen once per call.
template <typename Sample, typename Out, int kR, int kG, int kB, int kA, AlphaSource kAlpha,
          bool kSaturates>
void nearestStore4Avx2(const NearestRows& rows, const uint8_t* u, const uint8_t* v, uint32_t n,
                       Unorm unormY, Unorm unormUV, MatrixFactors f, float maxChannel,
                       uint32_t opaque) {
  if (unormY.reciprocal.hi != 0.0f && unormUV.reciprocal.hi != 0.0f) {
    nearestStore4Loop<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates, Normalise::kProducts>(
        rows, u, v, n, unormY, unormUV, f, maxChannel, opaque);
  } else {
    nearestStore4Loop<Sample, Out, kR, kG, kB, kA, kAlpha, kSaturates, Normalise::kDivision>(
        rows, u, v, n, unormY, unormUV, f, maxChannel, opaque);
  }
}

// The fused kernels of a format, their channel order taken from the layout
// table: four-channel colour formats only; the others keep their null
// entries.
template <typename Sample, typename Out, bool kSaturates, AlphaSource kAlpha, size_t kFormat>
constexpr void setFusedKernel(YUVToRGBSampleKernels& k, uint32_t output) {
  constexpr RGBFormatLayout l = kRGBFormatLayouts[kFormat];
  if constexpr (l.channels == 4 && !l.isGray) {
    const uint32_t alpha = static_cast<uint32_t>(kAlpha);
    k.fused[output][alpha][kFormat] =
        matrixStore4Avx2<Sample, Out, l.r, l.g, l.b, l.a, kAlpha, kSaturates>;
    k.bilinearFused[output][alpha][kFormat] =
        bilinearStore4Avx2<Sample, Out, l.r, l.g, l.b, l.a, kAlpha, kSaturates>;
    k.nearestFused[output][alpha][kFormat] =
        nearestStore4Avx2<Sample, Out, l.r, l.g, l.b, l.a, kAlpha, kSaturates>;
  }
}

template <typename Sample, typename Out, bool kSaturates, AlphaSource kAlpha, size_t... kFormats>
constexpr void setFusedKernels(YUVToRGBSampleKernels& k, uint32_t output,
                               std::index_sequence<kFormats...>) {
  (setFusedKernel<Sample, Out, kSaturates, kAlpha, kFormats>(k, output), ...);
}

template <typename Sample, typename Out, bool kSaturates>
constexpr void setFusedKernels(YUVToRGBSampleKernels& k, uint32_t output) {
  constexpr auto formats = std::make_index_sequence<kRGBFormatCount>();
  setFusedKernels<Sample, Out, kSaturates, AlphaSource::kRow>(k, output, formats);
  setFusedKernels<Sample, Out, kSaturates, AlphaSource::kOpaque>(k, output, formats);
  setFusedKernels<Sample, Out, kSaturates, AlphaSource::kKeep>(k, output, formats);
}

template <typename Sample>
constexpr void setSampleKernels(YUVToRGBSampleKernels& k) {
  k.chromaTerms[0] = chromaTermsRowAvx2<Sample, 0>;
  k.chromaTerms[1] = chromaTermsRowAvx2<Sample, 1>;
  k.matrix = matrixRowAvx2<Sample>;
  k.unorm = unormRowAvx2<Sample>;
  k.weighted = weightedRowAvx2<Sample>;
  setFusedKernels<Sample, uint8_t, true>(k, fusedOutput(8));
  setFusedKernels<Sample, uint16_t, true>(k, fusedOutput(16));
  setFusedKernels<Sample, uint16_t, false>(k, fusedOutput(10));
}

constexpr YUVToRGBKernels avx2Kernels() {
  YUVToRGBKernels k = portableLoops(KernelLevel::kAvx2);
  setSampleKernels<uint8_t>(k.samples[0]);
  setSampleKernels<uint16_t>(k.samples[1]);
  k.bilinearTerms[0] = bilinearTermsRowAvx2<false>;
  k.bilinearTerms[1] = bilinearTermsRowAvx2<true>;
  return k;
}

}  // namespace
}  // namespace oxel

#include "color/avx2_target_end.h"

namespace oxel {
namespace {

constexpr YUVToRGBKernels kAvx2 = avx2Kernels();

}  // namespace

const YUVToRGBKernels* avx2YUVToRGBKernels() { return &kAvx2; }

}  // namespace oxel

#else

namespace oxel {

const YUVToRGBKernels* avx2YUVToRGBKernels() { return nullptr; }

}  // namespace oxel

#endif
