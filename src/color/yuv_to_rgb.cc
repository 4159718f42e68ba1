#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "color/reformat.h"
#include "color/yuv_to_rgb_kernels.h"
#include "core/owners.h"
#include "image/alpha.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Threads per conversion, the calling thread included.
constexpr uint32_t kMaxThreads = 8;

// Sample (x, y) of a plane, clamped for 16-bit samples so that it always
// indexes the 2^depth entries of a lookup table.
// y is signed: a slice's bilinear chroma reads the row above it, -1.
template <typename Sample>
uint32_t planeSample(const uint8_t* plane, uint32_t rowBytes, uint32_t x, int64_t y,
                     uint32_t maxChannel) {
  const uint32_t v = loadSample<Sample>(plane + static_cast<ptrdiff_t>(y) * rowBytes +
                                        size_t{x} * sizeof(Sample));
  return v > maxChannel ? maxChannel : v;
}

// Clamps to [0, 1]; NaN (possible when degenerate primaries give kg = 0)
// becomes 0 so that the later float-to-integer conversion stays defined.
float clampUnit(float v) {
  if (!(v > 0.0f)) return 0.0f;
  return v < 1.0f ? v : 1.0f;
}

// Rounds a value in [0, 1] to an RGB channel.
uint32_t quantize(float v, float maxChannel) {
  return static_cast<uint32_t>(0.5f + v * maxChannel);
}

int clampInt(int v, int maxValue) { return v < 0 ? 0 : (v > maxValue ? maxValue : v); }

// 2^depth floats per table; identity mode normalises chroma with the luma
// range, so both names point at one block.
class UnormTables {
 public:
  ~UnormTables() {
    oxelFree(y_);
    if (uv_ != y_) oxelFree(uv_);
  }
  bool build(const oxelReformatState& s) {
    const size_t count = size_t{1} << s.yuvDepth;
    y_ = static_cast<float*>(oxelAlloc(count * sizeof(float)));
    if (!y_) return false;
    if (s.mode == OXEL_REFORMAT_MODE_IDENTITY) {
      uv_ = y_;
    } else {
      uv_ = static_cast<float*>(oxelAlloc(count * sizeof(float)));
      if (!uv_) return false;
    }
    for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
      y_[i] = unormTableEntry(i, s.biasY, s.rangeY);
      if (uv_ != y_) uv_[i] = unormTableEntry(i, s.biasUV, s.rangeUV);
    }
    return true;
  }
  const float* y() const { return y_; }
  const float* uv() const { return uv_; }

 private:
  float* y_ = nullptr;
  float* uv_ = nullptr;
};

// Where the chroma of luma sample (i, j) comes from.
struct ChromaTaps {
  uint32_t cx, cy;  // nearest
  uint32_t nx;      // horizontal neighbour (bilinear only)
  int32_t ny;       // vertical neighbour (bilinear only), -1 above a slice
};

ChromaTaps chromaTaps(const oxelReformatState& s, uint32_t i, uint32_t j, uint32_t width,
                      uint32_t height, SliceRows rows) {
  ChromaTaps t;
  t.cx = j >> s.formatInfo.chromaShiftX;
  t.cy = i >> s.formatInfo.chromaShiftY;
  if (j == 0) {
    t.nx = t.cx;
  } else if (j & 1) {
    t.nx = j == width - 1 ? t.cx : t.cx + 1;
  } else {
    t.nx = t.cx - 1;
  }
  t.ny = bilinearNeighbourInView(i, height, rows, s.formatInfo.chromaShiftY);
  return t;
}

// The 9/3/3/1 kernel of one chroma plane.
template <typename Sample>
float bilinearChroma(const float* tableUV, const uint8_t* plane, uint32_t rowBytes,
                     const ChromaTaps& t, uint32_t maxChannel) {
  return 0.5625f * tableUV[planeSample<Sample>(plane, rowBytes, t.cx, t.cy, maxChannel)] +
         0.1875f * tableUV[planeSample<Sample>(plane, rowBytes, t.nx, t.cy, maxChannel)] +
         0.1875f * tableUV[planeSample<Sample>(plane, rowBytes, t.cx, t.ny, maxChannel)] +
         0.0625f * tableUV[planeSample<Sample>(plane, rowBytes, t.nx, t.ny, maxChannel)];
}

// One pixel's colour, unclamped. y and the chroma values are normalised;
// rawY is the luma sample itself, which the reversible transforms use.
void matrixToRGB(const oxelReformatState& s, uint32_t rawY, float y, float cb, float cr,
                 float rgb[3]) {
  switch (s.mode) {
    case OXEL_REFORMAT_MODE_YUV_COEFFICIENTS:
      rgb[0] = y + 2.0f * (1.0f - s.kr) * cr;
      rgb[1] = y - 2.0f * (s.kb * (1.0f - s.kb) * cb + s.kr * (1.0f - s.kr) * cr) / s.kg;
      rgb[2] = y + 2.0f * (1.0f - s.kb) * cb;
      return;
    case OXEL_REFORMAT_MODE_CONSTANT_LUMINANCE:
      oxelConstantLuminanceToRGB(s.constantLuminance, y, cb, cr, rgb);
      return;
    case OXEL_REFORMAT_MODE_IDENTITY:
      rgb[0] = cr;
      rgb[1] = y;
      rgb[2] = cb;
      return;
    case OXEL_REFORMAT_MODE_YCGCO: {
      const float t = y - cb;
      rgb[0] = t + cr;
      rgb[1] = y + cb;
      rgb[2] = t - cr;
      return;
    }
    case OXEL_REFORMAT_MODE_YCGCO_RE:
    case OXEL_REFORMAT_MODE_YCGCO_RO: {
      // The table values lie within about +-0.5, so these conversions are
      // far inside int's range.
      const float maxF = static_cast<float>(s.yuvMaxChannel);
      const int cg = static_cast<int>(floorf(cb * maxF + 0.5f));
      const int co = static_cast<int>(floorf(cr * maxF + 0.5f));
      const int t = static_cast<int>(rawY) - halfFloor(cg);
      const int g = clampInt(t + cg, s.rgbMaxChannel);
      const int b = clampInt(t - halfFloor(co), s.rgbMaxChannel);
      const int r = clampInt(b + co, s.rgbMaxChannel);
      rgb[0] = static_cast<float>(r) / s.rgbMaxChannelF;
      rgb[1] = static_cast<float>(g) / s.rgbMaxChannelF;
      rgb[2] = static_cast<float>(b) / s.rgbMaxChannelF;
      return;
    }
  }
}

// Applies the alpha mode to count colour values in [0, 1]; a in [0, 1].
void multiplyAlpha(float* values, int count, float a, oxelAlphaMultiplyMode mode) {
  if (mode == OXEL_ALPHA_MULTIPLY_MODE_NO_OP || a >= 1.0f) return;
  for (int c = 0; c < count; ++c) {
    if (a <= 0.0f) {
      values[c] = 0.0f;
    } else if (mode == OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY) {
      values[c] *= a;
    } else {
      const float v = values[c] / a;
      values[c] = v < 1.0f ? v : 1.0f;
    }
  }
}

// Stores one value at a channel's offset, as a byte or a 16-bit value.
void storeChannel(uint8_t* pixel, uint32_t offset, uint32_t value, uint32_t channelBytes) {
  if (channelBytes == 1) {
    pixel[offset] = static_cast<uint8_t>(value);
  } else {
    storeSample<uint16_t>(pixel + offset, value);
  }
}

void storeColor(uint8_t* pixel, const oxelReformatState& s, const float rgb[3]) {
  const uint32_t r = quantize(rgb[0], s.rgbMaxChannelF);
  const uint32_t g = quantize(rgb[1], s.rgbMaxChannelF);
  const uint32_t b = quantize(rgb[2], s.rgbMaxChannelF);
  if (s.rgbLayout->is565) {
    storeSample<uint16_t>(pixel, packRGB565(r, g, b));
    return;
  }
  storeChannel(pixel, s.rgbOffsetBytesR, r, s.rgbChannelBytes);
  storeChannel(pixel, s.rgbOffsetBytesG, g, s.rgbChannelBytes);
  storeChannel(pixel, s.rgbOffsetBytesB, b, s.rgbChannelBytes);
}

template <typename Sample>
void convertRows(const oxelImage* image, oxelRGBImage* rgb, const oxelReformatState& s,
                 oxelAlphaMultiplyMode alphaMode, const UnormTables& tables, SliceRows rows) {
  const uint32_t maxChannel = static_cast<uint32_t>(s.yuvMaxChannel);
  const bool chroma = image->yuvPlanes[OXEL_CHANNEL_U] && image->yuvPlanes[OXEL_CHANNEL_V] &&
                      !s.formatInfo.monochrome;
  const bool gray = s.rgbLayout->isGray;
  const bool nearest = nearestChroma(image, rgb);
  const bool readAlpha = alphaMode != OXEL_ALPHA_MULTIPLY_MODE_NO_OP && image->alphaPlane;
  const float* tableY = tables.y();
  const float* tableUV = tables.uv();
  const uint8_t* planeY = image->yuvPlanes[OXEL_CHANNEL_Y];
  const uint8_t* planeU = image->yuvPlanes[OXEL_CHANNEL_U];
  const uint8_t* planeV = image->yuvPlanes[OXEL_CHANNEL_V];
  const uint32_t rowBytesY = image->yuvRowBytes[OXEL_CHANNEL_Y];
  const uint32_t rowBytesU = image->yuvRowBytes[OXEL_CHANNEL_U];
  const uint32_t rowBytesV = image->yuvRowBytes[OXEL_CHANNEL_V];

  for (uint32_t i = 0; i < image->height; ++i) {
    uint8_t* row = rgb->pixels + size_t{i} * rgb->rowBytes;
    for (uint32_t j = 0; j < image->width; ++j) {
      const uint32_t rawY = planeSample<Sample>(planeY, rowBytesY, j, i, maxChannel);
      const float y = tableY[rawY];
      float cb = 0.0f;
      float cr = 0.0f;
      if (chroma) {
        const ChromaTaps t = chromaTaps(s, i, j, image->width, image->height, rows);
        if (nearest) {
          cb = tableUV[planeSample<Sample>(planeU, rowBytesU, t.cx, t.cy, maxChannel)];
          cr = tableUV[planeSample<Sample>(planeV, rowBytesV, t.cx, t.cy, maxChannel)];
        } else {
          cb = bilinearChroma<Sample>(tableUV, planeU, rowBytesU, t, maxChannel);
          cr = bilinearChroma<Sample>(tableUV, planeV, rowBytesV, t, maxChannel);
        }
      }

      float values[3];
      int count = 3;
      if (gray) {
        values[0] = y;
        count = 1;
      } else if (chroma) {
        matrixToRGB(s, rawY, y, cb, cr, values);
      } else {
        values[0] = values[1] = values[2] = y;
      }
      for (int c = 0; c < count; ++c) values[c] = clampUnit(values[c]);

      if (readAlpha) {
        const uint32_t a =
            planeSample<Sample>(image->alphaPlane, image->alphaRowBytes, j, i, maxChannel);
        multiplyAlpha(values, count,
                      clampUnit(static_cast<float>(a) / static_cast<float>(maxChannel)), alphaMode);
      }

      uint8_t* pixel = row + size_t{j} * s.rgbPixelBytes;
      if (gray) {
        storeChannel(pixel, s.rgbOffsetBytesGray, quantize(values[0], s.rgbMaxChannelF),
                     s.rgbChannelBytes);
      } else {
        storeColor(pixel, s, values);
      }
    }
  }
}

void writeAlphaChannel(const oxelImage* image, oxelRGBImage* rgb, const oxelReformatState& s) {
  oxelAlphaParams p = {};
  p.width = rgb->width;
  p.height = rgb->height;
  p.dstDepth = rgb->depth;
  p.dstPlane = rgb->pixels;
  p.dstRowBytes = rgb->rowBytes;
  p.dstOffsetBytes = s.rgbOffsetBytesA;
  p.dstPixelBytes = s.rgbPixelBytes;
  if (image->alphaPlane && image->alphaRowBytes != 0) {
    p.srcDepth = image->depth;
    p.srcPlane = image->alphaPlane;
    p.srcRowBytes = image->alphaRowBytes;
    p.srcOffsetBytes = 0;
    p.srcPixelBytes = s.yuvChannelBytes;
    oxelReformatAlpha(&p);
  } else {
    oxelFillAlpha(&p);
  }
}

// Rewrites every 16-bit channel value v as the half float of v / 65535 with
// the mantissa truncated: scaling by 2^-112 moves the float exponent bias
// (127) onto the half one (15), so the top bits of the float are the half.
void convertToHalfFloat(oxelRGBImage* rgb, const oxelReformatState& s) {
  const float scale = (1.0f / 65535.0f) * 1.925929944e-34f;
  const size_t values = size_t{s.rgbLayout->channels} * rgb->width;
  for (uint32_t y = 0; y < rgb->height; ++y) {
    uint8_t* row = rgb->pixels + size_t{y} * rgb->rowBytes;
    for (size_t k = 0; k < values; ++k) {
      const float f = static_cast<float>(loadSample<uint16_t>(row + k * 2)) * scale;
      uint32_t bits;
      memcpy(&bits, &f, sizeof(bits));
      storeSample<uint16_t>(row + k * 2, bits >> 13);
    }
  }
}

// kernels: those of the specialised paths, or null for the generic path
// alone; *specialised tells whether they converted the slice.
oxelResult convertSlice(const oxelImage* image, oxelRGBImage* rgb, const oxelReformatState& s,
                        oxelAlphaMultiplyMode alphaMode, const YUVToRGBKernels* kernels,
                        SliceRows rows, bool* specialised) {
  const bool rgbHasAlpha = s.rgbLayout->hasAlpha;
  const bool writeAlpha =
      rgbHasAlpha && (alphaMode != OXEL_ALPHA_MULTIPLY_MODE_NO_OP || !rgb->ignoreAlpha);

  // The specialised paths write the alpha channel in the same pass as the
  // colour, and apply the alpha mode as the generic path does.
  oxelResult result = kernels
                          ? oxelYUVToRGBFast(image, rgb, &s, alphaMode, writeAlpha, *kernels, rows)
                          : OXEL_RESULT_NOT_IMPLEMENTED;
  *specialised = result == OXEL_RESULT_OK;
  if (result == OXEL_RESULT_NOT_IMPLEMENTED) {
    if (writeAlpha) writeAlphaChannel(image, rgb, s);
    result = oxelYUVToRGBGeneric(image, rgb, &s, alphaMode, rows);
  }
  if (result != OXEL_RESULT_OK) return result;
  if (rgb->isFloat) convertToHalfFloat(rgb, s);
  return OXEL_RESULT_OK;
}

oxelAlphaMultiplyMode alphaMultiplyMode(const oxelImage* image, const oxelRGBImage* rgb,
                                        const oxelReformatState& s) {
  if (!image->alphaPlane) return OXEL_ALPHA_MULTIPLY_MODE_NO_OP;
  if (!s.rgbLayout->hasAlpha || rgb->ignoreAlpha) {
    // Colour without alpha is always delivered premultiplied.
    return image->alphaPremultiplied ? OXEL_ALPHA_MULTIPLY_MODE_NO_OP
                                     : OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY;
  }
  if (image->alphaPremultiplied) {
    return rgb->alphaPremultiplied ? OXEL_ALPHA_MULTIPLY_MODE_NO_OP
                                   : OXEL_ALPHA_MULTIPLY_MODE_UNMULTIPLY;
  }
  return rgb->alphaPremultiplied ? OXEL_ALPHA_MULTIPLY_MODE_MULTIPLY
                                 : OXEL_ALPHA_MULTIPLY_MODE_NO_OP;
}

// The RGB record must describe a buffer that holds the image: the colour
// loops run over the image's size, the alpha passes over the record's. Its
// size must fit 32 bits (a row's pixels fit in rowBytes, itself 32 bits),
// so that offsets into it cannot wrap where size_t has 32 bits.
bool rgbBufferFits(const oxelImage* image, const oxelRGBImage* rgb, const oxelReformatState& s) {
  if (!rgb->pixels || rgb->width != image->width || rgb->height != image->height) return false;
  return uint64_t{rgb->width} * s.rgbPixelBytes <= rgb->rowBytes &&
         uint64_t{rgb->rowBytes} * rgb->height <= UINT32_MAX;
}

struct YUVToRGBTask {
  pthread_t thread;
  oxelImage image;   // view of the slice's rows
  oxelRGBImage rgb;  // the caller's record narrowed to the same rows
  const oxelReformatState* state;
  oxelAlphaMultiplyMode alphaMode;
  const YUVToRGBKernels* kernels;
  SliceRows rows;
  oxelResult result;
  bool specialised;
  bool threadStarted;
};

void* runTask(void* arg) {
  YUVToRGBTask* task = static_cast<YUVToRGBTask*>(arg);
  task->result = convertSlice(&task->image, &task->rgb, *task->state, task->alphaMode,
                              task->kernels, task->rows, &task->specialised);
  return nullptr;
}

oxelResult convertInSlices(const oxelImage* image, oxelRGBImage* rgb, const oxelReformatState& s,
                           oxelAlphaMultiplyMode alphaMode, const YUVToRGBSlicing& slicing,
                           const YUVToRGBKernels* kernels, uint32_t* specialisedSlices) {
  BlockOwner<YUVToRGBTask> tasks(
      static_cast<YUVToRGBTask*>(oxelAlloc(sizeof(YUVToRGBTask) * slicing.threads)));
  if (!tasks.get()) return OXEL_RESULT_OUT_OF_MEMORY;
  memset(static_cast<void*>(tasks.get()), 0, sizeof(YUVToRGBTask) * slicing.threads);

  bool allStarted = true;
  for (uint32_t k = 0; k < slicing.threads && allStarted; ++k) {
    YUVToRGBTask& task = tasks.get()[k];
    const uint32_t firstRow = k * slicing.sliceRows;
    const uint32_t rows = k + 1 == slicing.threads ? image->height - firstRow : slicing.sliceRows;
    const oxelCropRect rect = {0, firstRow, image->width, rows};
    if (oxelImageSetViewRect(&task.image, image, &rect) != OXEL_RESULT_OK) {
      task.result = OXEL_RESULT_REFORMAT_FAILED;
      allStarted = false;
      break;
    }
    task.rgb = *rgb;
    task.rgb.height = rows;
    task.rgb.pixels = rgb->pixels + size_t{firstRow} * rgb->rowBytes;
    task.state = &s;
    task.alphaMode = alphaMode;
    task.kernels = kernels;
    task.rows = {firstRow, image->height};
    if (k >= 1) {
      if (pthread_create(&task.thread, nullptr, runTask, &task) != 0) {
        task.result = OXEL_RESULT_REFORMAT_FAILED;
        allStarted = false;
        break;
      }
      task.threadStarted = true;
    }
  }
  if (allStarted) runTask(&tasks.get()[0]);

  oxelResult result = OXEL_RESULT_OK;
  for (uint32_t k = 0; k < slicing.threads; ++k) {
    YUVToRGBTask& task = tasks.get()[k];
    if (task.threadStarted && pthread_join(task.thread, nullptr) != 0) {
      task.result = OXEL_RESULT_REFORMAT_FAILED;
    }
    if (task.result != OXEL_RESULT_OK) result = task.result;
    if (task.specialised) ++*specialisedSlices;
  }
  return result;
}

oxelResult convertWholePicture(const oxelImage* image, oxelRGBImage* rgb,
                               const oxelReformatState& s, oxelAlphaMultiplyMode alphaMode,
                               const YUVToRGBKernels* kernels, uint32_t* specialisedSlices) {
  bool converted = false;
  const oxelResult result = convertSlice(image, rgb, s, alphaMode, kernels, {}, &converted);
  *specialisedSlices = converted ? 1 : 0;
  return result;
}

}  // namespace

oxelResult oxelYUVToRGBGeneric(const oxelImage* image, oxelRGBImage* rgb,
                               const oxelReformatState* state, oxelAlphaMultiplyMode alphaMode,
                               SliceRows rows) {
  UnormTables tables;
  if (!tables.build(*state)) return OXEL_RESULT_OUT_OF_MEMORY;
  if (state->yuvChannelBytes == 1) {
    convertRows<uint8_t>(image, rgb, *state, alphaMode, tables, rows);
  } else {
    convertRows<uint16_t>(image, rgb, *state, alphaMode, tables, rows);
  }
  return OXEL_RESULT_OK;
}

YUVToRGBSlicing oxelPlanYUVToRGBSlices(const oxelImage* image, const oxelRGBImage* rgb) {
  const uint32_t height = image->height;
  const YUVToRGBSlicing single = {1, height};
  if (rgb->maxThreads < 0) return single;
  uint32_t threads = static_cast<uint32_t>(rgb->maxThreads);
  if (threads > kMaxThreads) threads = kMaxThreads;
  // At least two rows per slice: a bilinear slice of 4:2:0 also weighs the
  // chroma rows next to it, which thinner slices would repeat for little.
  if (threads > height / 2) threads = height / 2;
  if (threads < 2) return single;
  uint32_t sliceRows = height / threads;
  if (sliceRows & 1) {
    // Every slice but the last starts on an even row, as subsampled chroma
    // rows cover two luma rows.
    sliceRows += 1;
    threads = (height + sliceRows - 1) / sliceRows;
  }
  return {threads, sliceRows};
}

oxelResult oxelYUVToRGBWithKernels(const oxelImage* image, oxelRGBImage* rgb,
                                   const YUVToRGBKernels* kernels, uint32_t* specialisedSlices,
                                   const YUVToRGBSlicing* slicing) {
  uint32_t unused;
  if (!specialisedSlices) specialisedSlices = &unused;
  *specialisedSlices = 0;
  if (!image->yuvPlanes[OXEL_CHANNEL_Y] || rgb->maxThreads < 0) return OXEL_RESULT_REFORMAT_FAILED;
  oxelReformatState state;
  if (!oxelPrepareReformat(image, rgb, &state)) return OXEL_RESULT_REFORMAT_FAILED;
  if (!rgbBufferFits(image, rgb, state)) return OXEL_RESULT_REFORMAT_FAILED;

  const oxelAlphaMultiplyMode alphaMode = alphaMultiplyMode(image, rgb, state);
  const YUVToRGBSlicing planned = oxelPlanYUVToRGBSlices(image, rgb);
  if (!slicing) slicing = &planned;
  if (slicing->threads == 1) {
    return convertWholePicture(image, rgb, state, alphaMode, kernels, specialisedSlices);
  }
  // Every slice must hold rows.
  if (slicing->threads == 0 || slicing->threads > kMaxThreads || slicing->sliceRows == 0 ||
      uint64_t{slicing->threads - 1} * slicing->sliceRows >= image->height) {
    return OXEL_RESULT_REFORMAT_FAILED;
  }
  return convertInSlices(image, rgb, state, alphaMode, *slicing, kernels, specialisedSlices);
}

}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelResult oxelImageYUVToRGB(const oxelImage* image, oxelRGBImage* rgb) {
  if (!image || !rgb) return OXEL_RESULT_INVALID_ARGUMENT;
  return oxelYUVToRGBWithKernels(image, rgb, &yuvToRGBKernels(), nullptr);
}

OXEL_API unsigned oxelLibYUVVersion(void) { return 0; }

}  // extern "C"
