#include "color/reformat.h"

#include "color/color_tables.h"

namespace oxel {
namespace {

bool rgbDepthSupported(uint32_t depth) {
  return depth == 8 || depth == 10 || depth == 12 || depth == 16;
}

struct ChannelOffsets {
  uint32_t r, g, b, a, gray;
};

// The channel positions of each format, in channels; scaled to bytes by the
// caller.
ChannelOffsets channelOffsets(oxelRGBFormat format) {
  switch (format) {
    case OXEL_RGB_FORMAT_RGB:
      return {0, 1, 2, 0, 0};
    case OXEL_RGB_FORMAT_RGBA:
      return {0, 1, 2, 3, 0};
    case OXEL_RGB_FORMAT_ARGB:
      return {1, 2, 3, 0, 0};
    case OXEL_RGB_FORMAT_BGR:
      return {2, 1, 0, 0, 0};
    case OXEL_RGB_FORMAT_BGRA:
      return {2, 1, 0, 3, 0};
    case OXEL_RGB_FORMAT_ABGR:
      return {3, 2, 1, 0, 0};
    case OXEL_RGB_FORMAT_GRAYA:
      return {0, 0, 0, 1, 0};
    case OXEL_RGB_FORMAT_AGRAY:
      return {0, 0, 0, 0, 1};
    default:
      return {0, 0, 0, 0, 0};  // RGB 565 and GRAY
  }
}

// Checks made before anything else: the reversible YCgCo variants carry one
// or two extra bits of chroma precision in the image.
bool ycgcoDepthsMatch(const oxelImage* image, const oxelRGBImage* rgb) {
  if (image->matrixCoefficients == 16) return uint64_t{image->depth} == uint64_t{rgb->depth} + 2;
  if (image->matrixCoefficients == 17) return uint64_t{image->depth} == uint64_t{rgb->depth} + 1;
  return true;
}

bool rgbSideSupported(const oxelRGBImage* rgb) {
  if (!rgbDepthSupported(rgb->depth)) return false;
  const uint32_t format = static_cast<uint32_t>(rgb->format);
  if (rgb->isFloat) {
    if (rgb->depth != 16 || format == OXEL_RGB_FORMAT_RGB_565) return false;
  } else if (format == OXEL_RGB_FORMAT_RGB_565 && rgb->depth != 8) {
    return false;
  }
  return format <= OXEL_RGB_FORMAT_AGRAY;
}

bool yuvSideSupported(const oxelImage* image) {
  if (!rgbDepthSupported(image->depth)) return false;
  const uint32_t format = static_cast<uint32_t>(image->yuvFormat);
  if (format < OXEL_PIXEL_FORMAT_YUV444 || format > OXEL_PIXEL_FORMAT_YUV400) return false;
  const uint32_t range = static_cast<uint32_t>(image->yuvRange);
  if (range != OXEL_RANGE_LIMITED && range != OXEL_RANGE_FULL) return false;
  const uint16_t mc = image->matrixCoefficients;
  if (mc > 17 || mc == 3 || mc == 11 || mc == 14) return false;
  if ((mc == 8 || mc == 16 || mc == 17) && range != OXEL_RANGE_FULL) return false;
  if (mc == 0 && format != OXEL_PIXEL_FORMAT_YUV444 && format != OXEL_PIXEL_FORMAT_YUV400) {
    return false;
  }
  return true;
}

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
  s.rgbPixelBytes = oxelRGBImagePixelSize(rgb);
  const ChannelOffsets offsets = channelOffsets(rgb->format);
  s.rgbOffsetBytesR = offsets.r * s.rgbChannelBytes;
  s.rgbOffsetBytesG = offsets.g * s.rgbChannelBytes;
  s.rgbOffsetBytesB = offsets.b * s.rgbChannelBytes;
  s.rgbOffsetBytesA = offsets.a * s.rgbChannelBytes;
  s.rgbOffsetBytesGray = offsets.gray * s.rgbChannelBytes;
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
    s.kr = 0.0f;
    s.kg = 0.0f;
    s.kb = 0.0f;
  }
  *state = s;
  return true;
}

}  // namespace oxel
