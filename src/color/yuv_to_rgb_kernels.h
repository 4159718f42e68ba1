#ifndef OXEL_COLOR_YUV_TO_RGB_KERNELS_H
#define OXEL_COLOR_YUV_TO_RGB_KERNELS_H

// The row kernels of the specialised YUV to RGB paths, one table per
// instruction set level. Every level's kernel gives exactly the portable
// kernel's output for the same entry.
#include <stddef.h>
#include <stdint.h>

#include "color/exact_reciprocal.h"
#include "color/kernel_level.h"
#include "color/reformat.h"
#include "color/rgb_format.h"
#include "oxel/oxel.h"

namespace oxel {

// How samples of one kind normalise: (s - bias) / range, with s clamped to
// maxChannel. reciprocal, where found, gives the same quotients as two
// products (see exactReciprocal), which the vector kernels use instead of
// the division; {0, 0} leaves them dividing.
struct Unorm {
  float bias;
  float range;
  uint32_t maxChannel;
  ExactReciprocal reciprocal;
};

// A Unorm with its reciprocal looked up: for every conversion's settings.
inline Unorm makeUnorm(float bias, float range, uint32_t maxChannel) {
  return {bias, range, maxChannel, exactReciprocal(bias, range, maxChannel)};
}

// The constant factors of the YUV coefficient matrix, formed as the generic
// path forms them: R = y + r Cr, G = y - 2 (gb Cb + gr Cr) / kg, B = y + b Cb.
struct MatrixFactors {
  float r;   // 2 (1 - kr)
  float b;   // 2 (1 - kb)
  float gb;  // kb (1 - kb)
  float gr;  // kr (1 - kr)
  float kg;
};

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

// Where a four-channel pixel's alpha value comes from in a fused kernel.
enum class AlphaSource : uint32_t {
  kRow = 0,     // the row of values the slice conversion writes
  kOpaque = 1,  // one value for every pixel
  kKeep = 2     // the alpha channel is not written
};
constexpr uint32_t kAlphaSourceCount = 3;

// The channel kinds of the fused kernels, which round differently: bytes and
// 16-bit values of depth 16 saturate at the maximum, 16-bit values of depth
// 10 and 12 do not.
constexpr uint32_t kFusedOutputCount = 3;
constexpr uint32_t fusedOutput(uint32_t rgbDepth) {
  return rgbDepth == 8 ? 0 : (rgbDepth == 16 ? 1 : 2);
}

// n chroma sample pairs (u, v) to their bounded chroma terms (R, G and B),
// each written to the 2^shiftX luma columns that share it.
using ChromaTermsFn = void (*)(const uint8_t* u, const uint8_t* v, uint32_t n, Unorm unorm,
                               MatrixFactors f, float* rTerm, float* gTerm, float* bTerm);
// n luma samples and their chroma terms to clamped colour in [0, 1].
using MatrixFn = void (*)(const uint8_t* luma, const float* rTerm, const float* gTerm,
                          const float* bTerm, uint32_t n, Unorm unorm, float* r, float* g,
                          float* b);
// n samples normalised and clamped to [0, 1].
using UnormFn = void (*)(const uint8_t* src, uint32_t n, Unorm unorm, float* out);
// n chroma samples normalised and weighted into w9, w3 and w1 (WeightedRow).
using WeightedRowFn = void (*)(const uint8_t* src, uint32_t n, Unorm unorm, float* w9, float* w3,
                               float* w1);
// The chroma terms of 2 * pairs luma columns blended from bilinear chroma.
using BilinearTermsFn = void (*)(const BilinearRows& u, const BilinearRows& v, uint32_t pairs,
                                 MatrixFactors f, float* rTerm, float* gTerm, float* bTerm);
// n pixels of colour in [0, 1] rounded into a row of the format's pixels;
// alpha holds n alpha channel values where the alpha channel is written.
using StoreFn = void (*)(uint8_t* dst, const float* r, const float* g, const float* b,
                         const uint8_t* alpha, uint32_t n, float maxChannel);
// n pixels of 8-bit full-range identity samples copied into a row of 8-bit
// pixels (the samples are the channel values).
using CopyFn = void (*)(uint8_t* dst, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                        const uint8_t* alpha, uint32_t n);
// MatrixFn then StoreFn in one loop, into four-channel pixels: without the
// float rows in between, the loop is no longer bound by its stores. opaque
// is the alpha value of AlphaSource::kOpaque.
using FusedFn = void (*)(const uint8_t* luma, const float* rTerm, const float* gTerm,
                         const float* bTerm, uint32_t n, Unorm unorm, float maxChannel,
                         uint8_t* dst, const uint8_t* alpha, uint32_t opaque);
// BilinearTermsFn, MatrixFn and StoreFn in one loop over n columns; u and v
// start at the first chroma column. bound: whether the terms are bounded,
// needed unless they provably stay within the bounds.
using BilinearFusedFn = void (*)(const uint8_t* luma, const BilinearRows& u,
                                 const BilinearRows& v, MatrixFactors f, bool bound, uint32_t n,
                                 Unorm unorm, float maxChannel, uint8_t* dst,
                                 const uint8_t* alpha, uint32_t opaque);

// The one or two luma rows that share a chroma row, and where their pixels
// and alpha values (AlphaSource::kRow only) go.
struct NearestRows {
  uint32_t count;
  const uint8_t* luma[2];
  uint8_t* dst[2];
  const uint8_t* alpha[2];
};
// ChromaTermsFn (two luma columns per chroma sample), MatrixFn and StoreFn
// in one loop over n columns of each row, into four-channel pixels: the
// terms stay in registers, computed once for both rows. u and v hold
// (n + 1) / 2 samples.
using NearestFusedFn = void (*)(const NearestRows& rows, const uint8_t* u, const uint8_t* v,
                                uint32_t n, Unorm unormY, Unorm unormUV, MatrixFactors f,
                                float maxChannel, uint32_t opaque);

// The kernels of one sample size.
struct YUVToRGBSampleKernels {
  ChromaTermsFn chromaTerms[2];  // by chromaShiftX
  MatrixFn matrix;
  UnormFn unorm;
  WeightedRowFn weighted;
  // By fusedOutput, AlphaSource and format; null where the level has none
  // (the portable level has none) and for other than four-channel colour.
  FusedFn fused[kFusedOutputCount][kAlphaSourceCount][kRGBFormatCount];
  BilinearFusedFn bilinearFused[kFusedOutputCount][kAlphaSourceCount][kRGBFormatCount];
  NearestFusedFn nearestFused[kFusedOutputCount][kAlphaSourceCount][kRGBFormatCount];
};

struct YUVToRGBKernels {
  KernelLevel level;
  YUVToRGBSampleKernels samples[2];  // by sample size: bytes, 16-bit values
  BilinearTermsFn bilinearTerms[2];  // unbounded, bounded
  // By channel size (1 or 2 bytes), format and whether the alpha channel is
  // written (otherwise it keeps its value); null for the gray formats and
  // for 16-bit RGB 565.
  StoreFn store[2][kRGBFormatCount][2];
  CopyFn copy[kRGBFormatCount][2];  // null for the gray formats
};

// The table of the highest level this processor runs, chosen on first use
// (thread-safe) and kept.
const YUVToRGBKernels& yuvToRGBKernels();

// The table of one level; null where the build or the processor lacks it.
// For tests and benchmarks, which compare and time the levels.
const YUVToRGBKernels* yuvToRGBKernelsAt(KernelLevel level);

// Each level's own table, from its own file; null where the build has none.
const YUVToRGBKernels* portableYUVToRGBKernels();
const YUVToRGBKernels* avx2YUVToRGBKernels();

// The specialised conversions of one slice: nearest or bilinear chroma with
// the YUV coefficient matrix (image depth 8 or deeper, RGB depth 8 or deeper,
// with or without chroma) and the byte copy of 8-bit full-range identity
// YUV444, through the given kernels.
// OXEL_RESULT_NOT_IMPLEMENTED, with nothing written, when none of them
// applies to the slice; otherwise OK or OXEL_RESULT_OUT_OF_MEMORY (rows done
// before the failure stay converted). Their output equals the generic
// path's: they apply alphaMode to the colour as it does, and write the alpha
// channel too when writeAlpha.
// rows: where the image, a slice view, lies in the picture (see SliceRows).
oxelResult oxelYUVToRGBFast(const oxelImage* image, oxelRGBImage* rgb,
                            const oxelReformatState* state, oxelAlphaMultiplyMode alphaMode,
                            bool writeAlpha, const YUVToRGBKernels& kernels, SliceRows rows = {});

// oxelImageYUVToRGB, for an image and a record that are not null, with the
// given kernels; null leaves every slice to the generic path. When
// specialisedSlices is given it receives the number of slices the
// specialised paths converted. slicing, when given, replaces the planned
// slices (threads from 1 to 8, every slice but the last of sliceRows rows,
// which for subsampled chroma rows must be even; otherwise
// OXEL_RESULT_REFORMAT_FAILED). For tests, which compare the levels with
// each other and with the generic path, and slices with the whole picture.
oxelResult oxelYUVToRGBWithKernels(const oxelImage* image, oxelRGBImage* rgb,
                                   const YUVToRGBKernels* kernels, uint32_t* specialisedSlices,
                                   const YUVToRGBSlicing* slicing = nullptr);

}  // namespace oxel

#endif
