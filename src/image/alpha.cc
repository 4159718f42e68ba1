#include "image/alpha.h"

#include <math.h>
#include <string.h>

namespace oxel {
namespace {

// Samples go through memcpy: a caller's buffer or stride need not be aligned
// for uint16_t.
template <typename Sample>
uint32_t loadSample(const uint8_t* p) {
  Sample v;
  memcpy(&v, p, sizeof(v));
  return v;
}

template <typename Sample>
void storeSample(uint8_t* p, uint32_t value) {
  const Sample v = static_cast<Sample>(value);
  memcpy(p, &v, sizeof(v));
}

// The integer part of v, limited to 0 ... limit. Converting a float that is
// NaN or out of the target's range is undefined, so those never reach the
// cast: NaN and negatives give 0, anything at or above limit gives limit.
uint32_t clampToSample(float v, uint32_t limit) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(limit)) return limit;
  return static_cast<uint32_t>(v);
}

uint32_t maxSampleValue(uint32_t depth) { return (1u << depth) - 1; }

template <typename Sample>
void fillRows(const oxelAlphaParams& p, uint32_t value) {
  for (uint32_t y = 0; y < p.height; ++y) {
    uint8_t* dst = p.dstPlane + size_t{y} * p.dstRowBytes + p.dstOffsetBytes;
    for (uint32_t x = 0; x < p.width; ++x) storeSample<Sample>(dst + size_t{x} * p.dstPixelBytes, value);
  }
}

template <typename Sample>
void copyRows(const oxelAlphaParams& p) {
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* src = p.srcPlane + size_t{y} * p.srcRowBytes + p.srcOffsetBytes;
    uint8_t* dst = p.dstPlane + size_t{y} * p.dstRowBytes + p.dstOffsetBytes;
    for (uint32_t x = 0; x < p.width; ++x) {
      storeSample<Sample>(dst + size_t{x} * p.dstPixelBytes,
                          loadSample<Sample>(src + size_t{x} * p.srcPixelBytes));
    }
  }
}

template <typename SrcSample, typename DstSample>
void rescaleRows(const oxelAlphaParams& p) {
  const float srcMax = static_cast<float>(maxSampleValue(p.srcDepth));
  const uint32_t dstMax = maxSampleValue(p.dstDepth);
  const float dstMaxF = static_cast<float>(dstMax);
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* src = p.srcPlane + size_t{y} * p.srcRowBytes + p.srcOffsetBytes;
    uint8_t* dst = p.dstPlane + size_t{y} * p.dstRowBytes + p.dstOffsetBytes;
    for (uint32_t x = 0; x < p.width; ++x) {
      const float sample = static_cast<float>(loadSample<SrcSample>(src + size_t{x} * p.srcPixelBytes));
      storeSample<DstSample>(dst + size_t{x} * p.dstPixelBytes,
                             clampToSample(sample / srcMax * dstMaxF + 0.5f, dstMax));
    }
  }
}

// Channels per pixel and the alpha channel's index among them. Values above
// the last format count as four channels with alpha first, as the pixel size
// does.
struct AlphaLayout {
  uint32_t channels;
  uint32_t alphaIndex;
};

AlphaLayout alphaLayout(oxelRGBFormat format) {
  switch (format) {
    case OXEL_RGB_FORMAT_RGBA:
    case OXEL_RGB_FORMAT_BGRA:
      return {4, 3};
    case OXEL_RGB_FORMAT_GRAYA:
      return {2, 1};
    case OXEL_RGB_FORMAT_AGRAY:
      return {2, 0};
    default:
      return {4, 0};
  }
}

// Premultiplied colour: never above alpha for in-range colours.
struct Premultiply {
  static uint32_t colour(uint32_t c, uint32_t alpha, uint32_t max, float maxF) {
    return clampToSample(
        floorf(static_cast<float>(alpha) * static_cast<float>(c) / maxF + 0.5f), max);
  }
};

// Unpremultiplied colour, limited to max because a premultiplied colour above
// its alpha would otherwise leave the range.
struct Unpremultiply {
  static uint32_t colour(uint32_t c, uint32_t alpha, uint32_t max, float maxF) {
    return clampToSample(
        floorf(maxF * static_cast<float>(c) / static_cast<float>(alpha) + 0.5f), max);
  }
};

template <typename Sample, typename Op>
void applyAlphaRows(oxelRGBImage* rgb) {
  const AlphaLayout layout = alphaLayout(rgb->format);
  const uint32_t pixelBytes = layout.channels * sizeof(Sample);
  const uint32_t max = maxSampleValue(rgb->depth);
  const float maxF = static_cast<float>(max);
  for (uint32_t y = 0; y < rgb->height; ++y) {
    uint8_t* row = rgb->pixels + size_t{y} * rgb->rowBytes;
    for (uint32_t x = 0; x < rgb->width; ++x) {
      uint8_t* pixel = row + size_t{x} * pixelBytes;
      const uint32_t alpha = loadSample<Sample>(pixel + layout.alphaIndex * sizeof(Sample));
      // Byte samples test equality only; 16-bit samples of a lower depth may
      // carry alpha above max, which counts as opaque.
      const bool opaque = sizeof(Sample) == 1 ? alpha == max : alpha >= max;
      if (opaque) continue;
      for (uint32_t channel = 0; channel < layout.channels; ++channel) {
        if (channel == layout.alphaIndex) continue;
        uint8_t* sample = pixel + channel * sizeof(Sample);
        const uint32_t c = alpha == 0 ? 0 : Op::colour(loadSample<Sample>(sample), alpha, max, maxF);
        storeSample<Sample>(sample, c);
      }
    }
  }
}

}  // namespace

void oxelFillAlpha(const oxelAlphaParams* params) {
  if (params->dstDepth > 8) {
    fillRows<uint16_t>(*params, maxSampleValue(params->dstDepth));
  } else {
    fillRows<uint8_t>(*params, 255);
  }
}

void oxelReformatAlpha(const oxelAlphaParams* params) {
  const oxelAlphaParams& p = *params;
  const bool srcWide = p.srcDepth > 8;
  const bool dstWide = p.dstDepth > 8;
  if (p.srcDepth == p.dstDepth) {
    if (dstWide) {
      copyRows<uint16_t>(p);
    } else {
      copyRows<uint8_t>(p);
    }
  } else if (srcWide && dstWide) {
    rescaleRows<uint16_t, uint16_t>(p);
  } else if (srcWide) {
    rescaleRows<uint16_t, uint8_t>(p);
  } else if (dstWide) {
    rescaleRows<uint8_t, uint16_t>(p);
  } else {
    rescaleRows<uint8_t, uint8_t>(p);
  }
}

void premultiplyAlphaRows(oxelRGBImage* rgb) {
  if (rgb->depth > 8) {
    applyAlphaRows<uint16_t, Premultiply>(rgb);
  } else {
    applyAlphaRows<uint8_t, Premultiply>(rgb);
  }
}

void unpremultiplyAlphaRows(oxelRGBImage* rgb) {
  if (rgb->depth > 8) {
    applyAlphaRows<uint16_t, Unpremultiply>(rgb);
  } else {
    applyAlphaRows<uint8_t, Unpremultiply>(rgb);
  }
}

}  // namespace oxel
