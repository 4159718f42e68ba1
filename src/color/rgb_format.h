#ifndef OXEL_COLOR_RGB_FORMAT_H
#define OXEL_COLOR_RGB_FORMAT_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Where the channels of one oxelRGBFormat sit in a pixel. Offsets count
// channels from the pixel's first byte (times the channel size for bytes);
// they are 0 where a channel is absent, and all 0 for RGB 565, whose pixel
// is one packed 16-bit value.
struct RGBFormatLayout {
  uint32_t r, g, b, a, gray;
  uint32_t channels;
  bool hasAlpha;
  bool isGray;
  bool is565;
  uint32_t pixelBytes[2];  // by channel size: 1 byte (depth 8), 2 bytes (deeper)
};

constexpr uint32_t kRGBFormatCount = OXEL_RGB_FORMAT_AGRAY + 1;

// Every layout, indexed by oxelRGBFormat: the one description of channel
// orders that the conversions and their kernel tables are built from.
inline constexpr RGBFormatLayout kRGBFormatLayouts[kRGBFormatCount] = {
    // R  G  B  A  gray  channels  alpha  gray   565    pixel bytes
    {0, 1, 2, 0, 0, 3, false, false, false, {3, 6}},  // RGB
    {0, 1, 2, 3, 0, 4, true, false, false, {4, 8}},   // RGBA
    {1, 2, 3, 0, 0, 4, true, false, false, {4, 8}},   // ARGB
    {2, 1, 0, 0, 0, 3, false, false, false, {3, 6}},  // BGR
    {2, 1, 0, 3, 0, 4, true, false, false, {4, 8}},   // BGRA
    {3, 2, 1, 0, 0, 4, true, false, false, {4, 8}},   // ABGR
    {0, 0, 0, 0, 0, 3, false, false, true, {2, 2}},   // RGB 565
    {0, 0, 0, 0, 0, 1, false, true, false, {1, 2}},   // GRAY
    {0, 0, 0, 1, 0, 2, true, true, false, {2, 4}},    // GRAYA
    {0, 0, 0, 0, 1, 2, true, true, false, {2, 4}},    // AGRAY
};

// The layout of a known format; null for any other value (compared unsigned,
// so that negative values are unknown too).
inline const RGBFormatLayout* rgbFormatLayout(oxelRGBFormat format) {
  const uint32_t f = static_cast<uint32_t>(format);
  return f < kRGBFormatCount ? &kRGBFormatLayouts[f] : nullptr;
}

}  // namespace oxel

#endif
