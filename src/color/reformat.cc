/*
 * Decides whether an image and an RGB buffer can be converted into each other, and if so fills an
 * oxelReformatState with byte offsets, sample ranges, luma coefficients and a mode. The full
 * preparation checks both sides first, as the later shifts and table lookups rely on it, then
 * builds a local state that is copied out only on success. The RGB layout step can also run alone;
 * it fills just the RGB fields and leaves the rest of the state as it was.
 */
#include "color/reformat.h"

#include "color/color_tables.h"

namespace oxel {
namespace {

bool rgbDepthSupported(uint32_t depth) {
  return depth == 8 || depth == 10 || depth == 12 || depth == 16;
}

// Checks made before anything else: the reversible YCgCo variants carry one
// or two extra bits of chroma precision in the image.
bool ycgcoDepthsMatch(const oxelImage* image, const oxelRGBImage* rgb) {
  // Widened to 64 bits so that the sum cannot wrap for a huge depth. Code 16 pairs 8-bit RGB with
  // a 10-bit image.
  if (image->matrixCoefficients == 16) return uint64_t{image->depth} == uint64_t{rgb->depth} + 2;
  if (image->matrixCoefficients == 17) return uint64_t{image->depth} == uint64_t{rgb->depth} + 1;
  return true;
}

// Half floats are 16-bit channels; RGB 565 packs 8-bit values.
bool rgbSideSupported(const oxelRGBImage* rgb) {
  const RGBFormatLayout* layout = rgbFormatLayout(rgb->format);
  if (!layout || !rgbDepthSupported(rgb->depth)) return false;
  if (rgb->isFloat) return rgb->depth == 16 && !layout->is565;
  return !layout->is565 || rgb->depth == 8;
}

bool yuvSideSupported(const oxelImage* image) {
  if (!rgbDepthSupported(image->depth)) return false;
  // Unsigned, so a negative value becomes large and fails the upper bound.
  const uint32_t format = static_cast<uint32_t>(image->yuvFormat);
  if (format < OXEL_PIXEL_FORMAT_YUV444 || format > OXEL_PIXEL_FORMAT_YUV400) return false;
  const uint32_t range = static_cast<uint32_t>(image->yuvRange);
  if (range != OXEL_RANGE_LIMITED && range != OXEL_RANGE_FULL) return false;
  const uint16_t mc = image->matrixCoefficients;
  if (mc > 17 || mc == 3 || mc == 11 || mc == 14) return false;
  if ((mc == 8 || mc == 16 || mc == 17) && range != OXEL_RANGE_FULL) return false;
  // Identity carries the colour channels themselves in the planes, so none may be subsampled;
  // 4:0:0 has only the one plane.
  if (mc == 0 && format != OXEL_PIXEL_FORMAT_YUV444 && format != OXEL_PIXEL_FORMAT_YUV400) {
    return false;
  }
  return true;
}

// The default would also take the codes yuvSideSupported refuses, so call this only after that
// check.
oxelReformatMode modeFor(uint16_t matrixCoefficients) {
  switch (matrixCoefficients) {
    case 0:
      return OXEL_REFORMAT_MODE_IDENTITY;
    case 8:
      return OXEL_REFORMAT_MODE_YCGCO;
    case 10:
    case 13:
      return OXEL_REFORMAT_MODE_CONSTANT_LUMINANCE;
    case 16:
      return OXEL_REFORMAT_MODE_YCGCO_RE;
    case 17:
      return OXEL_REFORMAT_MODE_YCGCO_RO;
    default:
      return OXEL_REFORMAT_MODE_YUV_COEFFICIENTS;
  }
}

}  // namespace

bool oxelPrepareRGBLayout(const oxelRGBImage* rgb, oxelReformatState* state) {
  if (!rgbSideSupported(rgb)) return false;
  oxelReformatState& s = *state;
  s.rgbChannelBytes = rgb->depth > 8 ? 2 : 1;
  const RGBFormatLayout* layout = rgbFormatLayout(rgb->format);
  s.rgbLayout = layout;
  // Index 0 holds the size for one-byte channels, index 1 for two-byte ones.
  s.rgbPixelBytes = layout->pixelBytes[s.rgbChannelBytes - 1];
  s.rgbOffsetBytesR = layout->r * s.rgbChannelBytes;
  s.rgbOffsetBytesG = layout->g * s.rgbChannelBytes;
  s.rgbOffsetBytesB = layout->b * s.rgbChannelBytes;
  s.rgbOffsetBytesA = layout->a * s.rgbChannelBytes;
  s.rgbOffsetBytesGray = layout->gray * s.rgbChannelBytes;
  s.rgbMaxChannel = (1 << rgb->depth) - 1;
  s.rgbMaxChannelF = static_cast<float>(s.rgbMaxChannel);
  return true;
}

bool oxelPrepareReformat(const oxelImage* image, const oxelRGBImage* rgb,
                         oxelReformatState* state) {
  if (!ycgcoDepthsMatch(image, rgb) || !rgbSideSupported(rgb) || !yuvSideSupported(image)) {
    return false;
  }

  oxelReformatState s = {};
  oxelPrepareRGBLayout(rgb, &s);

  oxelGetPixelFormatInfo(image->yuvFormat, &s.formatInfo);
  oxelCalcYUVCoefficients(image, &s.kr, &s.kg, &s.kb);
  s.yuvChannelBytes = image->depth > 8 ? 2 : 1;
  s.yuvDepth = image->depth;
  s.yuvRange = image->yuvRange;
  s.yuvMaxChannel = (1 << image->depth) - 1;

  // Depth is at least 8 here, so the subtraction cannot wrap. At 10 bits the shift is 2, giving a
  // limited-range bias of 64 and ranges of 876 and 896.
  const uint32_t shift = image->depth - 8;
  if (image->yuvRange == OXEL_RANGE_FULL) {
    s.biasY = 0.0f;
    s.rangeY = static_cast<float>(s.yuvMaxChannel);
    s.rangeUV = static_cast<float>(s.yuvMaxChannel);
  } else {
    s.biasY = static_cast<float>(16u << shift);
    s.rangeY = static_cast<float>(219u << shift);
    s.rangeUV = static_cast<float>(224u << shift);
  }
  s.biasUV = static_cast<float>(1u << (image->depth - 1));

  s.mode = modeFor(image->matrixCoefficients);
  if (s.mode == OXEL_REFORMAT_MODE_CONSTANT_LUMINANCE) {
    s.constantLuminance =
        oxelPrepareConstantLuminance(image->transferCharacteristics, s.kr, s.kb);
  } else if (s.mode != OXEL_REFORMAT_MODE_YUV_COEFFICIENTS) {
    // Identity and the YCgCo modes have no luma coefficients, yet oxelCalcYUVCoefficients filled
    // in BT.601's for them, so they are cleared.
    s.kr = 0.0f;
    s.kg = 0.0f;
    s.kb = 0.0f;
  }
  *state = s;
  return true;
}

}  // namespace oxel
