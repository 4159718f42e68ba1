#ifndef OXEL_GAINMAP_RGB_PIXELS_H
#define OXEL_GAINMAP_RGB_PIXELS_H

#include <stdint.h>
#include <string.h>

#include "color/reformat.h"
#include "oxel/oxel.h"

namespace oxel {

// Where the channels of an RGB buffer lie, for the per-pixel float access of
// the gain map arithmetic. Gray formats are not offered: their pixels have
// no separate red, green and blue to read or write.
struct RGBLayout {
  oxelReformatState state;
  bool hasAlpha;
  bool isFloat;
  bool rgb565;
};

inline bool oxelRGBLayoutPrepare(const oxelRGBImage* rgb, RGBLayout* layout) {
  if (oxelRGBFormatIsGray(rgb->format)) return false;
  oxelReformatState state = {};
  if (!oxelPrepareRGBLayout(rgb, &state)) return false;
  layout->state = state;
  layout->hasAlpha = oxelRGBFormatHasAlpha(rgb->format) != 0;
  layout->isFloat = rgb->isFloat != 0;
  layout->rgb565 = rgb->format == OXEL_RGB_FORMAT_RGB_565;
  return true;
}

// Scales between 16-bit half-float patterns and floats: the float exponent
// bias (127) is the half one (15) plus 112.
constexpr float kTwoPow112 = 5.192296858534828e33f;
constexpr float kTwoPowMinus112 = 1.925929944387236e-34f;

inline float halfToFloat(uint32_t h) {
  const uint32_t bits = h << 13;
  float f;
  memcpy(&f, &bits, 4);
  return f * kTwoPow112;
}

// v in [0, 1] (clamped; NaN counts as 0) to a channel value, so that every
// float-to-integer conversion is defined.
inline uint32_t quantizeUnit(float v, float maxValue) {
  if (!(v > 0.0f)) return 0;
  if (v > 1.0f) v = 1.0f;
  return static_cast<uint32_t>(0.5f + v * maxValue);
}

inline uint32_t floatToHalf(float v) {
  if (!(v > 0.0f)) return 0;
  if (v > 1.0f) v = 1.0f;
  const float scaled = v * kTwoPowMinus112;
  uint32_t bits;
  memcpy(&bits, &scaled, 4);
  return bits >> 13;
}

// Pixel (x, y) as R, G, B, A in [0, 1] (alpha 1 for formats without it).
inline void oxelRGBImageGetPixel(const oxelRGBImage* rgb, uint32_t x, uint32_t y, const RGBLayout& layout,
                                 float out[4]) {
  const oxelReformatState& s = layout.state;
  const uint8_t* p = rgb->pixels + size_t{y} * rgb->rowBytes + size_t{x} * s.rgbPixelBytes;
  if (layout.rgb565) {
    const uint32_t v = loadSample<uint16_t>(p);
    out[0] = static_cast<float>(((v >> 8) & 0xF8) | (v >> 13)) / 255.0f;
    out[1] = static_cast<float>(((v >> 3) & 0xFC) | ((v >> 9) & 3)) / 255.0f;
    out[2] = static_cast<float>(((v << 3) & 0xF8) | ((v >> 2) & 7)) / 255.0f;
    out[3] = 1.0f;
    return;
  }
  const uint32_t offsets[4] = {s.rgbOffsetBytesR, s.rgbOffsetBytesG, s.rgbOffsetBytesB, s.rgbOffsetBytesA};
  const int channels = layout.hasAlpha ? 4 : 3;
  out[3] = 1.0f;
  for (int c = 0; c < channels; ++c) {
    if (s.rgbChannelBytes == 1) {
      out[c] = static_cast<float>(p[offsets[c]]) / s.rgbMaxChannelF;
    } else if (layout.isFloat) {
      out[c] = halfToFloat(loadSample<uint16_t>(p + offsets[c]));
    } else {
      out[c] = static_cast<float>(loadSample<uint16_t>(p + offsets[c])) / s.rgbMaxChannelF;
    }
  }
}

inline void oxelRGBImageSetPixel(oxelRGBImage* rgb, uint32_t x, uint32_t y, const RGBLayout& layout,
                                 const float in[4]) {
  const oxelReformatState& s = layout.state;
  uint8_t* p = rgb->pixels + size_t{y} * rgb->rowBytes + size_t{x} * s.rgbPixelBytes;
  if (layout.rgb565) {
    const uint32_t r = quantizeUnit(in[0], 255.0f);
    const uint32_t g = quantizeUnit(in[1], 255.0f);
    const uint32_t b = quantizeUnit(in[2], 255.0f);
    storeSample<uint16_t>(p, packRGB565(r, g, b));
    return;
  }
  const uint32_t offsets[4] = {s.rgbOffsetBytesR, s.rgbOffsetBytesG, s.rgbOffsetBytesB, s.rgbOffsetBytesA};
  const int channels = layout.hasAlpha ? 4 : 3;
  for (int c = 0; c < channels; ++c) {
    if (s.rgbChannelBytes == 1) {
      p[offsets[c]] = static_cast<uint8_t>(quantizeUnit(in[c], s.rgbMaxChannelF));
    } else if (layout.isFloat) {
      storeSample<uint16_t>(p + offsets[c], floatToHalf(in[c]));
    } else {
      storeSample<uint16_t>(p + offsets[c], quantizeUnit(in[c], s.rgbMaxChannelF));
    }
  }
}

// A transfer curve tabulated for every code value of an integer buffer, so
// that linearising costs a lookup; the table holds exactly what the curve
// gives for the float a pixel read produces. Float and RGB 565 buffers go
// through the curve itself.
class LinearTable {
 public:
  ~LinearTable() { oxelFree(table_); }
  LinearTable() = default;
  LinearTable(const LinearTable&) = delete;
  LinearTable& operator=(const LinearTable&) = delete;

  // False only when memory runs out.
  bool build(const RGBLayout& layout, float (*toLinear)(float)) {
    toLinear_ = toLinear;
    if (layout.isFloat || layout.rgb565) return true;
    maxValue_ = layout.state.rgbMaxChannelF;
    const uint32_t count = static_cast<uint32_t>(layout.state.rgbMaxChannel) + 1;
    table_ = static_cast<float*>(oxelAlloc(size_t{count} * sizeof(float)));
    if (!table_) return false;
    for (uint32_t i = 0; i < count; ++i) table_[i] = toLinear(static_cast<float>(i) / maxValue_);
    return true;
  }
  // v is a value read from the buffer: code / maximum.
  float operator()(float v) const {
    if (!table_) return toLinear_(v);
    return table_[static_cast<uint32_t>(v * maxValue_ + 0.5f)];
  }

 private:
  float* table_ = nullptr;
  float maxValue_ = 0.0f;
  float (*toLinear_)(float) = nullptr;
};

}  // namespace oxel

#endif
