/*
 * Renders a base picture for a display of a given HDR headroom by scaling its linear light with a
 * gain map. The YUV entry point converts its image to RGB first, and both entry points then meet
 * in oxelRGBImageApplyGainMapInternal. That function validates its input, sizes the output and
 * gets the share of the gain to use from oxelGainMapWeight; a zero weight ends in a plain copy or
 * a mere colour conversion. Otherwise each pixel goes to linear light, into the primaries of the
 * gain maths, through the gain, and on to the output primaries and transfer function, while light
 * levels are gathered on the way.
 */
#include <math.h>
#include <string.h>

#include "color/color_tables.h"
#include "core/diag.h"
#include "core/owners.h"
#include "gainmap/gain_map.h"
#include "gainmap/rgb_pixels.h"
#include "image/gain_map.h"
#include "oxel/oxel.h"

namespace oxel {
namespace {

// Light levels are in cd/m2; linear 1.0 is SDR white.
constexpr float kSdrWhiteNits = 203.0f;

// A light level in cd/m2 from linear light, rounded, within uint16 (NaN
// and negative values give 0).
uint16_t lightLevel(double linear) {
  // Adding 0.5 before floor rounds to nearest: linear 1.0 gives 203 and 4.926 (999.98) gives 1000.
  // The range checks come before the cast, because converting an out-of-range double to uint16_t
  // is undefined.
  const double nits = floor(linear * kSdrWhiteNits + 0.5);
  if (!(nits > 0.0)) return 0;
  return nits >= 65535.0 ? 65535 : static_cast<uint16_t>(nits);
}

// Guards the memcpy in copyPixels. isFloat is compared as a truth value, so two different non-zero
// values still match.
bool samePixelFormat(const oxelRGBImage* a, const oxelRGBImage* b) {
  return a->format == b->format && a->depth == b->depth && (a->isFloat != 0) == (b->isFloat != 0);
}

// Both images must share a pixel format, and dst must be at least as large as src. Rows are copied
// one by one because the two strides may differ, and only the pixel bytes of a row are written,
// not its padding. The size_t casts keep the row offsets from wrapping at 32 bits.
void copyPixels(const oxelRGBImage* src, oxelRGBImage* dst) {
  const size_t rowBytes = size_t{oxelRGBImagePixelSize(src)} * src->width;
  for (uint32_t y = 0; y < src->height; ++y)
    memcpy(dst->pixels + size_t{y} * dst->rowBytes, src->pixels + size_t{y} * src->rowBytes, rowBytes);
}

// The negated comparison also sends NaN to 0, so no NaN reaches the output pixels through here.
float clampUnit(float v) {
  if (!(v > 0.0f)) return 0.0f;
  return v < 1.0f ? v : 1.0f;
}

// Handles a weight of zero: the gain would be 2^0 = 1, so the gain map picture is not needed and
// only primaries, transfer function and pixel format change. Alpha in px[3] passes from the reader
// to the writer untouched.
oxelResult convertColorOnly(const oxelRGBImage* base, uint16_t baseCP, uint16_t baseTC, uint16_t outCP,
                            uint16_t outTC, const RGBLayout& baseLayout, oxelRGBImage* out,
                            const RGBLayout& outLayout, oxelDiagnostics* diag) {
  oxelMatrix3x3 m;
  const bool convertPrimaries = outCP != baseCP;
  if (convertPrimaries && !oxelPrimariesConversionMatrix(baseCP, outCP, &m)) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Unsupported RGB color space conversion");
  }
  // With equal primaries and transfer functions only the pixel format differs, so the round trip
  // through linear light and its rounding are skipped.
  const bool identity = !convertPrimaries && outTC == baseTC;
  const oxelTransferFunction toLinear = oxelTransferToLinearFunction(baseTC);
  const oxelTransferFunction fromLinear = oxelTransferFromLinearFunction(outTC);
  for (uint32_t y = 0; y < base->height; ++y) {
    for (uint32_t x = 0; x < base->width; ++x) {
      float px[4];
      oxelRGBImageGetPixel(base, x, y, baseLayout, px);
      if (!identity) {
        for (int c = 0; c < 3; ++c) px[c] = toLinear(px[c]);
        if (convertPrimaries) oxelMatrix3x3ApplyRGB(px, &m);
        for (int c = 0; c < 3; ++c) px[c] = clampUnit(fromLinear(px[c]));
      }
      oxelRGBImageSetPixel(out, x, y, outLayout, px);
    }
  }
  return OXEL_RESULT_OK;
}

// The gain map picture at the base's size, as RGB.
oxelResult gainMapPixels(const oxelImage* gainMapImage, uint32_t width, uint32_t height, oxelRGBImage* rgb,
                         oxelDiagnostics* diag) {
  // The per-pixel loop reads gains at the base's x and y, so a picture of another size has to be
  // scaled before it is converted to RGB.
  const bool scale = gainMapImage->width != width || gainMapImage->height != height;
  ImageOwner scaled(scale ? oxelImageCreateEmpty() : nullptr);
  const oxelImage* source = gainMapImage;
  if (scale) {
    if (!scaled.get()) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the scaled gain map image");
    const oxelCropRect all = {0, 0, gainMapImage->width, gainMapImage->height};
    // The caller's image is const, so the scaling works on a separate image object that covers the
    // whole picture.
    oxelResult result = oxelImageSetViewRect(scaled.get(), gainMapImage, &all);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, result, "Viewing the %ux%u gain map image failed: %s", gainMapImage->width,
                  gainMapImage->height, oxelResultToString(result));
    }
    result = oxelImageScale(scaled.get(), width, height, diag);
    if (result != OXEL_RESULT_OK) return result;
    source = scaled.get();
  }
  // The defaults come from source, not gainMapImage, so that rgb gets the scaled size; they must
  // be set before the pixels are allocated. The caller owns rgb and its pixels, also when a step
  // below fails.
  oxelRGBImageSetDefaults(rgb, source);
  oxelResult result = oxelRGBImageAllocatePixels(rgb);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Allocation of %ux%u RGB pixels for the gain map failed: %s", rgb->width, rgb->height,
                oxelResultToString(result));
  }
  result = oxelImageYUVToRGB(source, rgb);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Conversion of the gain map image to RGB failed: %s", oxelResultToString(result));
  }
  return OXEL_RESULT_OK;
}

}  // namespace

// Tells how far the display lies between the two headrooms, from 0 (show the base) to 1 in
// magnitude (show the alternate). With base 0 and alternate 2, a headroom of 1 gives 0.5, and one
// of 3 is clamped to 1. Equal headrooms return 0 before the division by their difference.
float oxelGainMapWeight(float hdrHeadroom, const oxelGainMap* gainMap) {
  const float base = oxelUnsignedFractionToFloat(gainMap->baseHdrHeadroom);
  const float alternate = oxelUnsignedFractionToFloat(gainMap->alternateHdrHeadroom);
  if (base == alternate) return 0.0f;
  float m = (hdrHeadroom - base) / (alternate - base);
  m = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
  // The sign is negative when the base is the brighter rendition, since computeGainMap stores
  // negated gains in that case. With base 2 and alternate 0, a headroom of 0.5 gives (0.5 - 2) /
  // (0 - 2) = 0.75, returned as -0.75.
  return alternate > base ? m : -m;
}

// Both public functions end here after clearing diag, so this one does not clear it. The caller
// chooses format and depth of out; its width, height and pixels are set here. clli may be null.
oxelResult oxelRGBImageApplyGainMapInternal(const oxelRGBImage* base, uint16_t baseCP, uint16_t baseTC,
                                            const oxelGainMap* gainMap, float hdrHeadroom, uint16_t outCP,
                                            uint16_t outTC, oxelRGBImage* out,
                                            oxelContentLightLevelInformationBox* clli, oxelDiagnostics* diag) {
  // NaN fails the comparison too.
  if (!(hdrHeadroom >= 0.0f)) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "hdrHeadroom should be >= 0, got %f",
                static_cast<double>(hdrHeadroom));
  }
  if (!base || !gainMap || !out || !base->pixels) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "NULL input image");
  }
  // A decode without the gain map content flag leaves the picture out.
  if (!gainMap->image) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "the gain map has no image");
  }
  // Checked before out is changed, so rejected metadata leaves the caller's output image as it
  // was.
  oxelResult result = oxelGainMapValidateMetadata(gainMap, diag);
  if (result != OXEL_RESULT_OK) return result;

  // The gain has to be applied in the primaries it was computed in. Those are the base's when the
  // flag says so or when altColorPrimaries is 2, and otherwise the alternate's.
  const uint16_t mathCP = gainMap->useBaseColorSpace || gainMap->altColorPrimaries == 2
                              ? baseCP
                              : gainMap->altColorPrimaries;
  out->width = base->width;
  out->height = base->height;
  result = oxelRGBImageAllocatePixels(out);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Allocation of %ux%u RGB pixels for the tone mapped image failed: %s", out->width,
                out->height, oxelResultToString(result));
  }

  const float w = oxelGainMapWeight(hdrHeadroom, gainMap);
  // Nothing would change, so the bytes are copied without unpacking. A weight of -0.0 also
  // compares equal to 0 and takes this path.
  if (outCP == baseCP && outTC == baseTC && w == 0.0f && samePixelFormat(base, out)) {
    copyPixels(base, out);
    return OXEL_RESULT_OK;
  }
  RGBLayout baseLayout;
  RGBLayout outLayout;
  if (!oxelRGBLayoutPrepare(base, &baseLayout) || !oxelRGBLayoutPrepare(out, &outLayout)) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Unsupported RGB color space");
  }
  if (w == 0.0f) return convertColorOnly(base, baseCP, baseTC, outCP, outTC, baseLayout, out, outLayout, diag);

  oxelMatrix3x3 baseToMath;
  oxelMatrix3x3 mathToOut;
  // The two conversions are independent. With base primaries 1, gain map primaries 9 and output 1
  // both run, although input and output agree. A matrix is filled in, and later read, only when
  // its flag is set.
  const bool toMath = baseCP != mathCP;
  const bool fromMath = mathCP != outCP;
  if ((toMath && !oxelPrimariesConversionMatrix(baseCP, mathCP, &baseToMath)) ||
      (fromMath && !oxelPrimariesConversionMatrix(mathCP, outCP, &mathToOut))) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Unsupported RGB color space conversion");
  }

  oxelRGBImage gains = {};
  // Bound to the zeroed struct before gainMapPixels fills it, so that each return below passes
  // through the owner, including a failure halfway.
  RGBPixelsOwner gainsOwner(&gains);
  result = gainMapPixels(gainMap->image, base->width, base->height, &gains, diag);
  if (result != OXEL_RESULT_OK) return result;
  RGBLayout gainsLayout;
  if (!oxelRGBLayoutPrepare(&gains, &gainsLayout)) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Unsupported RGB color space");
  }

  float invGamma[3], minGain[3], maxGain[3], baseOffset[3], altOffset[3];
  for (int c = 0; c < 3; ++c) {
    // Undoes the gamma that computeGainMap applies to the normalised gain. With gamma 2, a gain of
    // 0.5 is stored as 0.25, and 0.25^(1/2) gives 0.5 again.
    invGamma[c] = 1.0f / oxelUnsignedFractionToFloat(gainMap->gainMapGamma[c]);
    minGain[c] = oxelSignedFractionToFloat(gainMap->gainMapMin[c]);
    maxGain[c] = oxelSignedFractionToFloat(gainMap->gainMapMax[c]);
    baseOffset[c] = oxelSignedFractionToFloat(gainMap->baseOffset[c]);
    altOffset[c] = oxelSignedFractionToFloat(gainMap->alternateOffset[c]);
  }
  // Built once from the base's layout and then used for each channel of each pixel in place of the
  // transfer function.
  LinearTable toLinear;
  if (!toLinear.build(baseLayout, oxelTransferToLinearFunction(baseTC))) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the linear light table of the base image");
  }
  const oxelTransferFunction fromLinear = oxelTransferFromLinearFunction(outTC);
  float brightest = 0.0f;
  double sum = 0.0;
  for (uint32_t y = 0; y < base->height; ++y) {
    for (uint32_t x = 0; x < base->width; ++x) {
      float px[4];
      float g[4];
      oxelRGBImageGetPixel(base, x, y, baseLayout, px);
      oxelRGBImageGetPixel(&gains, x, y, gainsLayout, g);
      for (int c = 0; c < 3; ++c) px[c] = toLinear(px[c]);
      if (toMath) oxelMatrix3x3ApplyRGB(px, &baseToMath);
      float pixelMax = 0.0f;
      for (int c = 0; c < 3; ++c) {
        // powf(g, 1) is g itself; most gain maps use gamma 1.
        const float v = invGamma[c] == 1.0f ? g[c] : powf(g[c], invGamma[c]);
        // The stored value blends between minimum and maximum in log2 units, and the weight scales
        // the result before exp2f. With minimum 0, maximum 2, v 0.5 and w 1 the gain is 2^1 = 2;
        // with w 0.5 it is about 1.41.
        const float gain = exp2f(w * (maxGain[c] * v + (1.0f - v) * minGain[c]));
        // Solves the ratio in computeGainMap for the alternate's value. With both offsets 1/64 and
        // a gain of 2, 0.25 becomes 0.265625 * 2 - 0.015625 = 0.515625.
        px[c] = (px[c] + baseOffset[c]) * gain - altOffset[c];
        // NaN (0 x infinity) never raises the maxima.
        if (px[c] > brightest) brightest = px[c];
        if (px[c] > pixelMax) pixelMax = px[c];
      }
      // pixelMax starts at 0, so a pixel with no positive channel adds nothing. The sum is a
      // double because a float would lose small terms over millions of pixels.
      sum += pixelMax;
      // The light levels above are taken before this conversion and before the clamp, so they are
      // measured in the gain map's primaries and include values over 1.0.
      if (fromMath) oxelMatrix3x3ApplyRGB(px, &mathToOut);
      for (int c = 0; c < 3; ++c) px[c] = clampUnit(fromLinear(px[c]));
      oxelRGBImageSetPixel(out, x, y, outLayout, px);
    }
  }
  if (clli) {
    clli->maxCLL = lightLevel(brightest);
    // The mean of the per-pixel maxima. Casting the width first makes the pixel count a double
    // product, which cannot wrap at 32 bits.
    clli->maxPALL = lightLevel(sum / (static_cast<double>(base->width) * base->height));
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel

using namespace oxel;

extern "C" {

// For callers that already hold RGB pixels; the colour codes must be passed in because the
// internal function takes them separately from the pixels.
OXEL_API oxelResult oxelRGBImageApplyGainMap(const oxelRGBImage* baseImage, uint16_t baseColorPrimaries,
                                             uint16_t baseTransferCharacteristics, const oxelGainMap* gainMap,
                                             float hdrHeadroom, uint16_t outputColorPrimaries,
                                             uint16_t outputTransferCharacteristics, oxelRGBImage* toneMappedImage,
                                             oxelContentLightLevelInformationBox* clli, oxelDiagnostics* diag) {
  clearDiag(diag);
  return oxelRGBImageApplyGainMapInternal(baseImage, baseColorPrimaries, baseTransferCharacteristics, gainMap,
                                          hdrHeadroom, outputColorPrimaries, outputTransferCharacteristics,
                                          toneMappedImage, clli, diag);
}

OXEL_API oxelResult oxelImageApplyGainMap(const oxelImage* baseImage, const oxelGainMap* gainMap, float hdrHeadroom,
                                          uint16_t outputColorPrimaries, uint16_t outputTransferCharacteristics,
                                          oxelRGBImage* toneMappedImage, oxelContentLightLevelInformationBox* clli,
                                          oxelDiagnostics* diag) {
  clearDiag(diag);
  // Refused before anything is read or converted: a null gain map (or one
  // without its picture) is never dereferenced.
  if (!baseImage || !gainMap || !gainMap->image || !toneMappedImage) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "NULL input image");
  }
  // The maths is driven by the primaries and transfer codes alone and no profile is read, so a
  // profile on either rendition is refused.
  if (baseImage->icc.size || gainMap->altICC.size) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Tone mapping for images with ICC profiles is not supported");
  }
  oxelRGBImage base = {};
  RGBPixelsOwner owner(&base);
  oxelRGBImageSetDefaults(&base, baseImage);
  oxelResult result = oxelRGBImageAllocatePixels(&base);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Allocation of %ux%u RGB pixels for the base image failed: %s", base.width, base.height,
                oxelResultToString(result));
  }
  result = oxelImageYUVToRGB(baseImage, &base);
  if (result != OXEL_RESULT_OK) {
    return fail(diag, result, "Conversion of the base image to RGB failed: %s", oxelResultToString(result));
  }
  // Headroom and metadata are checked in this call, after the base has been converted. The base's
  // colour codes come from the image itself.
  return oxelRGBImageApplyGainMapInternal(&base, baseImage->colorPrimaries, baseImage->transferCharacteristics,
                                          gainMap, hdrHeadroom, outputColorPrimaries,
                                          outputTransferCharacteristics, toneMappedImage, clli, diag);
}

}  // extern "C"
