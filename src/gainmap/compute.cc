/*
 * Derives a gain map, both picture and metadata, from a base and an alternate rendition of the
 * same size. The YUV entry point converts both images to RGB, and both entry points run
 * computeGainMap. That function picks the working primaries, brings both renditions to linear
 * light in them, takes the log2 of their ratio per pixel, finds a range without stray outliers,
 * and stores the gains normalised to 0..1. The caller's gainMap->image is input as well as output:
 * its size, depth and format say what to produce. The metadata written here must stay the exact
 * inverse of the maths that applies a gain map.
 */
#include <math.h>
#include <string.h>

#include "color/color_tables.h"
#include "core/diag.h"
#include "core/owners.h"
#include "gainmap/gain_map.h"
#include "gainmap/rgb_pixels.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Floor for arguments of log2f, which keeps black and negative input finite: log2(1e-10) is about
// -33.2.
constexpr float kMinRatio = 1e-10f;
// Added to both sides of the ratio so that a black base pixel does not divide by zero; two black
// pixels give 1, a gain of 0. Must agree with the 1/64 in resetMetadata.
constexpr float kDefaultOffset = 0.015625f;  // 1/64
// Upper limit for an offset widened to cover negative colours. Components further below zero than
// this stay negative even with the offset added.
constexpr float kMaxOffset = 0.1f;
// Bounds the histogram at 40000 bytes. Bins of 0.01 reach this count at a range of 100, and a
// wider range gets wider bins.
constexpr uint32_t kMaxBins = 10000;

// Frees the gain map image's planes unless the computation succeeded.
class PlanesGuard {
 public:
  // Holds the image without owning the struct; only its planes are freed. After keep() the
  // destructor does nothing.
  explicit PlanesGuard(oxelImage* image) : image_(image) {}
  ~PlanesGuard() {
    if (image_) oxelImageFreePlanes(image_, OXEL_PLANES_ALL);
  }
  // A copy would free the same planes a second time.
  PlanesGuard(const PlanesGuard&) = delete;
  PlanesGuard& operator=(const PlanesGuard&) = delete;
  void keep() { image_ = nullptr; }

 private:
  oxelImage* image_;
};

// Gives each field a valid fraction before the computation. Gamma is not written again by
// computeGainMap, so the 1/1 set here is what its quantising step reads back; the ranges, offsets
// and headrooms are replaced later.
void resetMetadata(oxelGainMap* gainMap) {
  for (int c = 0; c < 3; ++c) {
    gainMap->gainMapMin[c] = {1, 1};
    gainMap->gainMapMax[c] = {1, 1};
    gainMap->gainMapGamma[c] = {1, 1};
    gainMap->baseOffset[c] = {1, 64};
    gainMap->alternateOffset[c] = {1, 64};
  }
  gainMap->baseHdrHeadroom = {0, 1};
  gainMap->alternateHdrHeadroom = {1, 1};
}

// Sends pure red, green and blue through the matrix and returns the lowest component seen. The
// search starts at 0, so the result is 0 when the target gamut holds all three, and negative
// otherwise: green turning into (-0.59, 1.13, -0.10) gives -0.59 or lower.
float smallestComponent(const oxelMatrix3x3& m) {
  float smallest = 0.0f;
  for (int column = 0; column < 3; ++column) {
    float v[3] = {0.0f, 0.0f, 0.0f};
    v[column] = 1.0f;
    oxelMatrix3x3ApplyRGB(v, &m);
    for (float x : v)
      if (x < smallest) smallest = x;
  }
  return smallest;
}

// The comparison also fails for NaN, which is then treated like the floor value.
float safeLog2(float v) { return log2f(v > kMinRatio ? v : kMinRatio); }

// The image that is not in the working primaries is converted into them.
struct Sides {
  const oxelRGBImage* image[2];  // base, alternate
  RGBLayout layout[2];
  LinearTable toLinear[2];
  // At most one entry is true, because the working primaries are those of one of the two images.
  // That is why a single matrix is enough for both sides.
  bool convert[2];
};

// Reads one pixel as linear light in the working primaries. side is 0 for the base and 1 for the
// alternate, and m is used only if that side is converted. The result is not clamped, so colours
// outside the working gamut come back negative.
void linearPixel(const Sides& sides, int side, uint32_t x, uint32_t y, const oxelMatrix3x3& m, float px[4]) {
  oxelRGBImageGetPixel(sides.image[side], x, y, sides.layout[side], px);
  for (int c = 0; c < 3; ++c) px[c] = sides.toLinear[side](px[c]);
  if (sides.convert[side]) oxelMatrix3x3ApplyRGB(px, &m);
}

// v as a fraction; what and channel name the value in the message when no
// fraction holds it.
oxelResult toSignedFraction(float v, const char* what, int channel, oxelSignedFraction* f, oxelDiagnostics* diag) {
  if (oxelDoubleToSignedFraction(v, f)) return OXEL_RESULT_OK;
  return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "The %s of channel %d (%g) does not fit a fraction", what, channel,
              static_cast<double>(v));
}

// Counterpart for the headrooms, which hold for the whole picture, so the message has no channel.
oxelResult toUnsignedFraction(float v, const char* what, oxelUnsignedFraction* f, oxelDiagnostics* diag) {
  if (oxelDoubleToUnsignedFraction(v, f)) return OXEL_RESULT_OK;
  return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "The %s (%g) does not fit a fraction", what, static_cast<double>(v));
}

// Writes the quantised gains (one or three buffers of width x height) into
// the gain map image at the base size, then scales it to the size the
// caller asked for.
oxelResult writeGainMapImage(float* const* buffers, uint32_t channels, uint32_t width, uint32_t height,
                             oxelImage* image, oxelDiagnostics* diag) {
  // The requested size is saved because image takes the base size until the final scaling. For a
  // 4000x3000 base and a 1000x750 request, the planes are first made and filled at 4000x3000.
  const uint32_t wantedWidth = image->width;
  const uint32_t wantedHeight = image->height;
  image->width = width;
  image->height = height;
  // Planes the caller left in the image are dropped, since they do not fit the new size.
  oxelImageFreePlanes(image, OXEL_PLANES_ALL);
  oxelResult result = oxelImageAllocatePlanes(image, OXEL_PLANES_YUV);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Allocation of %ux%u planes for the gain map image failed: %s", width, height,
                oxelResultToString(result));
  }
  oxelRGBImage rgb = {};
  RGBPixelsOwner owner(&rgb);
  oxelRGBImageSetDefaults(&rgb, image);
  result = oxelRGBImageAllocatePixels(&rgb);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Allocation of %ux%u RGB pixels for the gain map failed: %s", width, height,
                oxelResultToString(result));
  }
  RGBLayout layout;
  if (!oxelRGBLayoutPrepare(&rgb, &layout)) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Unsupported RGB color space");
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t{y} * width + x;
      float px[4];
      // A single channel is repeated in R, G and B, which makes a grey pixel for the conversion to
      // a YUV400 picture.
      for (int c = 0; c < 3; ++c) px[c] = buffers[channels == 1 ? 0 : c][i];
      px[3] = 1.0f;
      oxelRGBImageSetPixel(&rgb, x, y, layout, px);
    }
  }
  result = oxelImageRGBToYUV(image, &rgb);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Conversion of the gains to the gain map image failed: %s", oxelResultToString(result));
  }
  // Scaling runs after the conversion, on the encoded gains, and is skipped when the caller asked
  // for the base size.
  if (wantedWidth != width || wantedHeight != height) return oxelImageScale(image, wantedWidth, wantedHeight, diag);
  return OXEL_RESULT_OK;
}

// Float buffers of one computation, freed together.
class GainBuffers {
 public:
  ~GainBuffers() {
    for (float*& b : buffers_) oxelFree(b);
  }
  // On failure the buffers obtained so far stay in the array for the destructor. Call it once per
  // object, because a second call would overwrite pointers that still have to be freed.
  bool allocate(uint32_t channels, size_t count) {
    for (uint32_t c = 0; c < channels; ++c) {
      buffers_[c] = static_cast<float*>(oxelAlloc(count * sizeof(float)));
      if (!buffers_[c]) return false;
    }
    return true;
  }
  float* const* get() const { return buffers_; }
  float* operator[](uint32_t c) const { return buffers_[c]; }

 private:
  // Starts as null so that the destructor can walk all three entries even if only one channel was
  // allocated or allocation stopped early.
  float* buffers_[3] = {nullptr, nullptr, nullptr};
};

// Does the work for both public functions. It reads the images several times: once for the offsets
// if the primaries differ, then for the gains. The ranges and the picture come from the gain
// buffers alone.
oxelResult computeGainMap(const oxelRGBImage* base, uint16_t baseCP, uint16_t baseTC, const oxelRGBImage* alt,
                          uint16_t altCP, uint16_t altTC, oxelGainMap* gainMap, oxelDiagnostics* diag) {
  if (!base || !alt || !gainMap || !base->pixels || !alt->pixels) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "NULL input image or gain map");
  }
  if (base->width != alt->width || base->height != alt->height) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "Both images should have the same dimensions");
  }
  oxelImage* image = gainMap->image;
  // These four fields are the caller's request. The format test relies on the enum order from
  // YUV444 to YUV400.
  if (!image || !image->width || !image->height || !image->depth || image->yuvFormat < OXEL_PIXEL_FORMAT_YUV444 ||
      image->yuvFormat > OXEL_PIXEL_FORMAT_YUV400) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                "gainMap->image should be non null with desired width, height, depth and yuvFormat set");
  }
  uint16_t mathCP = 0;
  // The result is one of the two input primaries, so one rendition can stay as it is.
  oxelResult result = oxelChooseGainMapPrimaries(baseCP, altCP, &mathCP);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "No gain map primaries for color primaries %u and %u", unsigned{baseCP}, unsigned{altCP});
  }

  Sides sides;
  sides.image[0] = base;
  sides.image[1] = alt;
  if (!oxelRGBLayoutPrepare(base, &sides.layout[0]) || !oxelRGBLayoutPrepare(alt, &sides.layout[1])) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Unsupported RGB color space");
  }
  const uint32_t width = base->width;
  const uint32_t height = base->height;
  // A YUV400 map stores one gain per pixel taken from luminance; the other formats store one for
  // each of R, G and B.
  const uint32_t channels = image->yuvFormat == OXEL_PIXEL_FORMAT_YUV400 ? 1 : 3;
  const size_t count = size_t{width} * height;
  // oxelRobustRange counts samples in uint32_t. A 65536x65536 image has 2^32 pixels, one more than
  // fits, and is refused.
  if (count > UINT32_MAX) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "Images of %ux%u pixels are too large for a gain map", width,
                height);
  }
  GainBuffers gains;
  if (!gains.allocate(channels, count)) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for %u channels of %zu gains", channels, count);
  }
  // Up to here gainMap is unchanged, so an earlier failure leaves the caller's planes and metadata
  // alone. From here on a failed return frees the planes.
  PlanesGuard guard(image);

  resetMetadata(gainMap);
  // oxelRGBImageApplyGainMapInternal reads this flag to choose the same working primaries.
  gainMap->useBaseColorSpace = mathCP == baseCP ? 1 : 0;
  if (!sides.toLinear[0].build(sides.layout[0], oxelTransferToLinearFunction(baseTC)) ||
      !sides.toLinear[1].build(sides.layout[1], oxelTransferToLinearFunction(altTC))) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the linear light tables of the images");
  }
  float kr, kg, kb;
  oxelLumaCoefficientsFromPrimaries(mathCP, &kr, &kg, &kb);

  const bool primariesDiffer = baseCP != altCP;
  // If the maths uses the base's primaries, the alternate (1) is the side to convert, and
  // otherwise the base (0). With equal primaries the index is still set, but neither convert flag
  // is.
  const int converted = gainMap->useBaseColorSpace ? 1 : 0;  // the side not in mathCP
  sides.convert[0] = primariesDiffer && converted == 0;
  sides.convert[1] = primariesDiffer && converted == 1;
  oxelMatrix3x3 m = {};
  if (primariesDiffer &&
      !oxelPrimariesConversionMatrix(converted == 1 ? altCP : baseCP, mathCP, &m)) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Unsupported RGB color space conversion");
  }

  float offset[2][3];  // base, alternate
  for (int c = 0; c < 3; ++c) offset[0][c] = offset[1][c] = kDefaultOffset;
  if (primariesDiffer) {
    // Colours outside the working gamut turn negative there; the converted
    // side's offset keeps them positive.
    float minimum[3] = {0.0f, 0.0f, 0.0f};
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        float px[4];
        // A full pass of its own, because the offsets must be final before the first ratio is
        // taken.
        linearPixel(sides, converted, x, y, m, px);
        for (int c = 0; c < 3; ++c)
          if (px[c] < minimum[c]) minimum[c] = px[c];
      }
    }
    for (int c = 0; c < 3; ++c) {
      // Minima that are zero but for rounding keep the default offset of exactly 1/64.
      if (minimum[c] < -1e-10f) {
        // Subtracting the negative minimum lifts the lowest value to 1/64 after the offset. A
        // minimum of -0.03 gives 0.045625; one of -0.2 would give 0.215625 and is capped at 0.1.
        const float widened = offset[converted][c] - minimum[c];
        offset[converted][c] = widened < kMaxOffset ? widened : kMaxOffset;
      }
    }
  }

  // Both peaks start at SDR white, so neither headroom falls below 0, as an unsigned fraction
  // requires. A peak of 4.0 gives a headroom of 2.
  float baseMax = 1.0f;
  float altMax = 1.0f;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float b[4];
      float a[4];
      linearPixel(sides, 0, x, y, m, b);
      linearPixel(sides, 1, x, y, m, a);
      const size_t i = size_t{y} * width + x;
      for (uint32_t c = 0; c < channels; ++c) {
        float bv, av;
        int o;
        if (channels == 1) {
          // Luminance uses the coefficients of the working primaries, which fits because
          // linearPixel has already brought both sides into them.
          bv = kr * b[0] + kg * b[1] + kb * b[2];
          av = kr * a[0] + kg * a[1] + kb * a[2];
          o = 0;
        } else {
          bv = b[c];
          av = a[c];
          o = static_cast<int>(c);
        }
        // With default offsets, a base of 0.25 and an alternate of 1.0 give 1.015625 / 0.265625 =
        // 3.82, a gain of about 1.93.
        const float ratio = (av + offset[1][o]) / (bv + offset[0][o]);
        gains[c][i] = log2f(ratio > kMinRatio ? ratio : kMinRatio);
        if (av > altMax) altMax = av;
        if (bv > baseMax) baseMax = bv;
      }
    }
  }
  const float baseHeadroom = safeLog2(baseMax);
  const float altHeadroom = safeLog2(altMax);
  // The second headroom is converted only if the first fits, so diag keeps the message of the
  // first failure.
  result = toUnsignedFraction(baseHeadroom, "base headroom", &gainMap->baseHdrHeadroom, diag);
  if (result == OXEL_RESULT_OK) {
    result = toUnsignedFraction(altHeadroom, "alternate headroom", &gainMap->alternateHdrHeadroom, diag);
  }
  if (result != OXEL_RESULT_OK) return result;
  // Stored gains point from the darker rendition to the brighter one. With a base peak of 4 and an
  // alternate of 1, a ratio of 1/4 is -2 and is stored as 2; oxelGainMapWeight then returns -1 at
  // headroom 0, which gives 2^-2 again. This must happen before the range is measured.
  if (altHeadroom < baseHeadroom) {
    for (uint32_t c = 0; c < channels; ++c)
      for (size_t i = 0; i < count; ++i) gains[c][i] = -gains[c][i];
  }

  float minGain[3] = {0, 0, 0};
  float maxGain[3] = {0, 0, 0};
  for (uint32_t c = 0; c < channels; ++c) {
    // The cast keeps the full value because of the earlier limit on count.
    result = oxelRobustRange(gains[c], static_cast<uint32_t>(count), &minGain[c], &maxGain[c]);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, result, "Out of memory for the histogram of the gains of channel %u", c);
    }
  }
  for (int l = 0; l < 3; ++l) {
    // The metadata has three entries even for a single gain channel, whose range is repeated in
    // each.
    const int g = channels == 1 ? 0 : l;
    // The chain stops at the first value that does not fit, and the helper has already put its
    // message in diag.
    if (toSignedFraction(minGain[g], "minimum gain", l, &gainMap->gainMapMin[l], diag) != OXEL_RESULT_OK ||
        toSignedFraction(maxGain[g], "maximum gain", l, &gainMap->gainMapMax[l], diag) != OXEL_RESULT_OK ||
        toSignedFraction(offset[1][l], "alternate offset", l, &gainMap->alternateOffset[l], diag) != OXEL_RESULT_OK ||
        toSignedFraction(offset[0][l], "base offset", l, &gainMap->baseOffset[l], diag) != OXEL_RESULT_OK)
      return OXEL_RESULT_INVALID_ARGUMENT;
  }
  for (uint32_t c = 0; c < channels; ++c) {
    const float span = maxGain[c] - minGain[c] > 0.0f ? maxGain[c] - minGain[c] : 0.0f;
    const float gamma = oxelUnsignedFractionToFloat(gainMap->gainMapGamma[c]);
    for (size_t i = 0; i < count; ++i) {
      // A flat channel has equal minimum and maximum, so any stored value decodes to the same
      // gain; 0 is written and the division by zero avoided.
      if (span == 0.0f) {
        gains[c][i] = 0.0f;
        continue;
      }
      float g = gains[c][i];
      // Outliers cut off by oxelRobustRange are pulled to the nearest end here. With a range of -1
      // to 3, a gain of 1 is stored as 0.5, and one of 5 becomes 3 and is stored as 1.
      g = g < minGain[c] ? minGain[c] : (g > maxGain[c] ? maxGain[c] : g);
      const float unit = (g - minGain[c]) / span;
      float v = gamma == 1.0f ? unit : powf(unit, gamma);
      gains[c][i] = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    }
  }
  result = writeGainMapImage(gains.get(), channels, width, height, image, diag);
  if (result != OXEL_RESULT_OK) return result;
  // Disarms the guard only now that the picture is complete.
  guard.keep();
  return OXEL_RESULT_OK;
}

}  // namespace

// Picks the wider of the two gamuts for the gain maths, which keeps negative components few. The
// result is set only when OXEL_RESULT_OK is returned.
oxelResult oxelChooseGainMapPrimaries(uint16_t baseColorPrimaries, uint16_t altColorPrimaries,
                                      uint16_t* outPrimaries) {
  // Equal primaries need no matrix, so this also succeeds for codes that have no conversion.
  if (baseColorPrimaries == altColorPrimaries) {
    *outPrimaries = baseColorPrimaries;
    return OXEL_RESULT_OK;
  }
  // If the base is narrow and the alternate wide, baseToAlt may yield 0 and altToBase -0.59; 0 <=
  // -0.59 is false, so the alternate wins. A tie goes to the base.
  oxelMatrix3x3 baseToAlt;
  oxelMatrix3x3 altToBase;
  if (!oxelPrimariesConversionMatrix(baseColorPrimaries, altColorPrimaries, &baseToAlt) ||
      !oxelPrimariesConversionMatrix(altColorPrimaries, baseColorPrimaries, &altToBase))
    return OXEL_RESULT_NOT_IMPLEMENTED;
  // Converting the wider gamut into the narrower one gives the more
  // negative components.
  *outPrimaries = smallestComponent(baseToAlt) <= smallestComponent(altToBase) ? baseColorPrimaries
                                                                                : altColorPrimaries;
  return OXEL_RESULT_OK;
}

// Finds the minimum and maximum, then moves each end inward past stray samples that are separated
// from the rest by a gap. The values themselves are not changed; the caller clamps them to the
// result.
oxelResult oxelRobustRange(const float* values, uint32_t count, float* outMin, float* outMax) {
  // About 0.1% of the samples may be dropped, half at each end, rounded to nearest. A million
  // samples allow 500 per end, while 500 samples allow none.
  const uint32_t outliers = static_cast<uint32_t>(floorf(static_cast<float>(count) * 0.001f * 0.5f + 0.5f));
  float lo = INFINITY;
  float hi = -INFINITY;
  for (uint32_t i = 0; i < count; ++i) {
    // NaN gains (from NaN samples) are left out of the range.
    if (values[i] < lo) lo = values[i];
    if (values[i] > hi) hi = values[i];
  }
  // With no samples or nothing but NaN, lo is still above hi, and the range becomes 0 to 0.
  if (count == 0 || lo > hi) {
    *outMin = 0.0f;
    *outMax = 0.0f;
    return OXEL_RESULT_OK;
  }
  *outMin = lo;
  *outMax = hi;
  const float range = hi - lo;
  // The exact range is already in the outputs and is kept if it is too narrow to trim or no sample
  // may be dropped. A range above 0.02 also ensures at least two bins, so bins - 1 below cannot
  // wrap.
  if (!(range > 0.02f) || outliers == 0) return OXEL_RESULT_OK;
  const float wanted = ceilf(range / 0.01f);
  // The limit is tested as a float, because casting a huge or infinite count to uint32_t would be
  // undefined.
  const uint32_t bins = wanted < static_cast<float>(kMaxBins) ? static_cast<uint32_t>(wanted) : kMaxBins;
  BlockOwner<uint32_t> histogram(static_cast<uint32_t*>(oxelAlloc(size_t{bins} * sizeof(uint32_t))));
  if (!histogram.get()) return OXEL_RESULT_OUT_OF_MEMORY;
  uint32_t* h = histogram.get();
  memset(h, 0, size_t{bins} * sizeof(uint32_t));
  for (uint32_t i = 0; i < count; ++i) {
    float v = values[i];
    if (!(v >= lo)) v = lo;  // NaN counts as the minimum
    if (v > hi) v = hi;
    // Rounds to the nearest bin. With lo 0, a range of 2 and 200 bins, a value of 1 lands in bin
    // 100, and 2 would land in bin 200, which the check below moves to 199.
    const float position = floorf((v - lo) / range * static_cast<float>(bins) + 0.5f);
    uint32_t bin = position > 0.0f ? static_cast<uint32_t>(position) : 0;
    if (bin > bins - 1) bin = bins - 1;
    ++h[bin];
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < bins; ++i) {
    // Stops at the bin that would exceed the allowance for this end. Each walk drops about 0.05%
    // of the samples at most, so the two cannot cross.
    if (total + h[i] > outliers) break;
    total += h[i];
    // The end moves only across empty bins, to their upper edge, so a tail without gaps is kept.
    // With lo 0, range 2, 200 bins, an allowance of 5, three samples in bin 0 and the next
    // thousand in bin 50, the minimum becomes 2 * 50 / 200 = 0.5.
    if (h[i] == 0) *outMin = lo + range * static_cast<float>(i + 1) / static_cast<float>(bins);
  }
  total = 0;
  // The same walk from the top, moving the maximum to the lower edge of an empty bin. Testing k
  // before the decrement lets the unsigned index reach bin 0 and stop there.
  for (uint32_t k = bins; k-- > 0;) {
    if (total + h[k] > outliers) break;
    total += h[k];
    if (h[k] == 0) *outMax = lo + range * static_cast<float>(k) / static_cast<float>(bins);
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel

using namespace oxel;

extern "C" {

// For callers that already hold RGB pixels. It leaves the alternate's description in gainMap
// (primaries, depth, profile and the like) as the caller set it; oxelImageComputeGainMap fills
// that in.
OXEL_API oxelResult oxelRGBImageComputeGainMap(const oxelRGBImage* baseImage, uint16_t baseColorPrimaries,
                                               uint16_t baseTransferCharacteristics, const oxelRGBImage* altImage,
                                               uint16_t altColorPrimaries, uint16_t altTransferCharacteristics,
                                               oxelGainMap* gainMap, oxelDiagnostics* diag) {
  clearDiag(diag);
  return computeGainMap(baseImage, baseColorPrimaries, baseTransferCharacteristics, altImage, altColorPrimaries,
                        altTransferCharacteristics, gainMap, diag);
}

// Takes two encoded images, converts both to RGB and, after a successful computation, also records
// what the alternate looked like.
OXEL_API oxelResult oxelImageComputeGainMap(const oxelImage* baseImage, const oxelImage* altImage,
                                            oxelGainMap* gainMap, oxelDiagnostics* diag) {
  clearDiag(diag);
  if (!baseImage || !altImage || !gainMap) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "NULL input image or gain map");
  }
  // The gain map's picture says what to compute; without one there is
  // nothing to convert the renditions for.
  if (!gainMap->image) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                "gainMap->image should be non null with desired width, height, depth and yuvFormat set");
  }
  // The computation works from the primaries and transfer codes and reads no profile.
  if (baseImage->icc.size || altImage->icc.size) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Computing gain maps for images with ICC profiles is not supported");
  }
  // Checked before the conversions to avoid their cost; computeGainMap checks the sizes again for
  // its other caller.
  if (baseImage->width != altImage->width || baseImage->height != altImage->height) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "Image dimensions don't match, got %dx%d and %dx%d",
                static_cast<int>(baseImage->width), static_cast<int>(baseImage->height),
                static_cast<int>(altImage->width), static_cast<int>(altImage->height));
  }
  oxelRGBImage base = {};
  oxelRGBImage alt = {};
  // Both owners are in place before the first allocation, so a failure on the alternate also
  // releases the base's pixels.
  RGBPixelsOwner baseOwner(&base);
  RGBPixelsOwner altOwner(&alt);
  oxelRGBImageSetDefaults(&base, baseImage);
  oxelRGBImageSetDefaults(&alt, altImage);
  // Both renditions the same way; the message says which one failed.
  const oxelImage* const images[2] = {baseImage, altImage};
  oxelRGBImage* const rgbs[2] = {&base, &alt};
  const char* const names[2] = {"base", "alternate"};
  for (int i = 0; i < 2; ++i) {
    oxelResult result = oxelRGBImageAllocatePixels(rgbs[i]);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, result, "Allocation of %ux%u RGB pixels for the %s image failed: %s", rgbs[i]->width,
                  rgbs[i]->height, names[i], oxelResultToString(result));
    }
    result = oxelImageYUVToRGB(images[i], rgbs[i]);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, result, "Conversion of the %s image to RGB failed: %s", names[i], oxelResultToString(result));
    }
  }
  oxelResult result = computeGainMap(&base, baseImage->colorPrimaries, baseImage->transferCharacteristics, &alt,
                                     altImage->colorPrimaries, altImage->transferCharacteristics, gainMap, diag);
  if (result != OXEL_RESULT_OK) return result;
  // The profile size is 0 here because of the check above. Setting it anyway keeps a profile from
  // an earlier use of gainMap from making oxelImageApplyGainMap refuse the map.
  result = oxelRWDataSet(&gainMap->altICC, altImage->icc.data, altImage->icc.size);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Out of memory for %zu bytes of the alternate ICC profile", altImage->icc.size);
  }
  // oxelRGBImageApplyGainMapInternal takes its working primaries from this field when
  // useBaseColorSpace is 0.
  gainMap->altColorPrimaries = altImage->colorPrimaries;
  gainMap->altTransferCharacteristics = altImage->transferCharacteristics;
  gainMap->altMatrixCoefficients = altImage->matrixCoefficients;
  gainMap->altDepth = altImage->depth;
  gainMap->altPlaneCount = altImage->yuvFormat == OXEL_PIXEL_FORMAT_YUV400 ? 1 : 3;
  gainMap->altCLLI = altImage->clli;
  return OXEL_RESULT_OK;
}

}  // extern "C"
