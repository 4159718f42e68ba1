// The specialised YUV to RGB paths: which one takes a slice, and the work
// of a slice, a chunk of columns at a time, through the row kernels of the
// table it is given.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "color/reformat.h"
#include "color/yuv_to_rgb_kernels.h"
#include "color/yuv_to_rgb_loops.h"
#include "core/checked.h"
#include "core/owners.h"
#include "image/alpha.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Pixels per pass: the float rows of a chunk stay in the L1 cache from one
// pass over them to the next.
constexpr uint32_t kChunk = 256;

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

  // Row r of plane 0 (U) or 1 (V), counted from the planes' pointers: -1 is
  // the row above a slice. Rows r - 1, r and r + 1 can be held at the same
  // time.
  WeightedRow row(int plane, int32_t r) {
    const uint32_t slot = static_cast<uint32_t>(r + 3) % 3;
    const size_t stride = size_t{width_} + 2;
    float* w[3];
    for (size_t k = 0; k < 3; ++k) w[k] = storage_ + ((slot * 2 + plane) * 3 + k) * stride + 1;
    if (rows_[slot][plane] != r) {
      weigh_(planes_[plane] + static_cast<ptrdiff_t>(r) * rowBytes_[plane], width_, unorm_, w[0],
             w[1], w[2]);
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
  // The row each slot holds; rows start at -1.
  int32_t rows_[3][2] = {{INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN}};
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
  if (s.rgbLayout->isGray || (alphaMode != OXEL_ALPHA_MULTIPLY_MODE_NO_OP && !rgbHasAlpha)) {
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
                             bool hasChroma, bool writeAlpha, const YUVToRGBKernels& table) {
  const uint32_t width = image->width;
  BlockOwner<uint8_t> alphaRow;
  if (writeAlpha) {
    alphaRow.reset(static_cast<uint8_t*>(oxelAlloc(width ? width : 1)));
    if (!alphaRow.get()) return OXEL_RESULT_OUT_OF_MEMORY;
  }
  AlphaRows alpha(image, rgb, s, alphaRow.get());
  const CopyFn copy = table.copy[rgb->format][writeAlpha ? 1 : 0];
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
                        bool identity, const YUVToRGBKernels& table, SliceRows slice) {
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
  const Unorm unormY = makeUnorm(s.biasY, s.rangeY, maxChannel);
  const Unorm unormUV = makeUnorm(s.biasUV, s.rangeUV, maxChannel);
  const MatrixFactors factors = {2.0f * (1.0f - s.kr), 2.0f * (1.0f - s.kb), s.kb * (1.0f - s.kb),
                                 s.kr * (1.0f - s.kr), s.kg};
  uint8_t* alphaBuffer = writeAlpha ? arena.at<uint8_t>(alphaRows) : nullptr;
  AlphaRows alpha[2] = {
      AlphaRows(image, rgb, s, alphaBuffer),
      AlphaRows(image, rgb, s,
                alphaBuffer ? alphaBuffer + size_t{width} * s.rgbChannelBytes : nullptr)};
  const StoreFn store = table.store[s.rgbChannelBytes - 1][rgb->format][writeAlpha ? 1 : 0];
  const YUVToRGBSampleKernels& kernels = table.samples[sizeof(Sample) - 1];
  AlphaSource alphaSource = AlphaSource::kKeep;
  uint32_t opaque = 0;
  if (writeAlpha) {
    alphaSource = alpha[0].opaque() ? AlphaSource::kOpaque : AlphaSource::kRow;
    opaque = alpha[0].value(s.rgbChannelBytes);
  }
  // Null where the level has no fused kernel for the format.
  const bool fusable = matrix && !readAlpha;
  const uint32_t output = fusedOutput(rgb->depth);
  const uint32_t source = static_cast<uint32_t>(alphaSource);
  const FusedFn fused = fusable && !bilinear ? kernels.fused[output][source][rgb->format] : nullptr;
  const BilinearFusedFn bilinearFused =
      fusable && bilinear ? kernels.bilinearFused[output][source][rgb->format] : nullptr;
  const NearestFusedFn nearestFused =
      fusable && !bilinear && shiftX == 1 ? kernels.nearestFused[output][source][rgb->format]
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
  const BilinearTermsFn bilinearTerms = table.bilinearTerms[boundTerms ? 1 : 0];

  // Slices start on even rows, so a slice's first row starts a chroma row.
  for (uint32_t i0 = 0; i0 < image->height; i0 += groupRows) {
    const uint32_t rows = image->height - i0 < groupRows ? image->height - i0 : groupRows;
    const size_t cy = i0 >> shiftY;
    const uint8_t* rowU = hasChroma ? planeU + cy * rowBytesU : nullptr;
    const uint8_t* rowV = hasChroma ? planeV + cy * rowBytesV : nullptr;
    const uint8_t* rowY[2] = {nullptr, nullptr};
    const uint8_t* rowA[2] = {nullptr, nullptr};
    const uint8_t* alphaValues[2] = {nullptr, nullptr};
    uint8_t* rowOut[2] = {nullptr, nullptr};
    BilinearRows blendU[2], blendV[2];
    for (uint32_t k = 0; k < rows; ++k) {
      const size_t i = size_t{i0} + k;
      rowY[k] = planeY + i * rowBytesY;
      rowA[k] = readAlpha ? image->alphaPlane + i * image->alphaRowBytes : nullptr;
      alphaValues[k] = writeAlpha ? alpha[k].row(static_cast<uint32_t>(i)) : nullptr;
      rowOut[k] = rgb->pixels + i * rgb->rowBytes;
      if (bilinear) {
        const int32_t ny =
            bilinearNeighbourInView(static_cast<uint32_t>(i), image->height, slice, shiftY);
        blendU[k] = {weighted.row(0, static_cast<int32_t>(cy)), weighted.row(0, ny)};
        blendV[k] = {weighted.row(1, static_cast<int32_t>(cy)), weighted.row(1, ny)};
      }
    }

    if (nearestFused) {
      // The whole width at once: nothing goes through the chunk's rows.
      const NearestRows group = {rows, {rowY[0], rowY[1]}, {rowOut[0], rowOut[1]},
                                 {alphaValues[0], alphaValues[1]}};
      nearestFused(group, rowU, rowV, width, unormY, unormUV, factors, s.rgbMaxChannelF, opaque);
      continue;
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
                            bool writeAlpha, const YUVToRGBKernels& kernels, SliceRows rows) {
  const oxelReformatState& s = *state;
  const bool hasChroma = image->yuvRowBytes[OXEL_CHANNEL_U] != 0 &&
                         image->yuvRowBytes[OXEL_CHANNEL_V] != 0 &&
                         image->yuvFormat != OXEL_PIXEL_FORMAT_YUV400;
  const FastPath path = choosePath(image, rgb, s, alphaMode, hasChroma);
  switch (path) {
    case FastPath::kNone:
      break;
    case FastPath::kIdentityBytes:
      return copyIdentityBytes(image, rgb, s, hasChroma, writeAlpha, kernels);
    case FastPath::kIdentityFloat:
      return convertFloat<uint8_t>(image, rgb, s, alphaMode, hasChroma, writeAlpha, true, kernels,
                                   rows);
    case FastPath::kCoefficients:
      if (s.yuvChannelBytes == 1) {
        return convertFloat<uint8_t>(image, rgb, s, alphaMode, hasChroma, writeAlpha, false,
                                     kernels, rows);
      }
      return convertFloat<uint16_t>(image, rgb, s, alphaMode, hasChroma, writeAlpha, false,
                                    kernels, rows);
  }
  return OXEL_RESULT_NOT_IMPLEMENTED;
}

}  // namespace oxel
