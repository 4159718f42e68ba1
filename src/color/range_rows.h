#ifndef OXEL_COLOR_RANGE_ROWS_H
#define OXEL_COLOR_RANGE_ROWS_H

#include <stddef.h>
#include <stdint.h>

namespace oxel {

// Limited-to-full luma range expansion of whole rows: the arithmetic of
// oxelLimitedToFullY in unsigned 32-bit lanes, written so that the compiler
// vectorises it. Samples below the offset give 0 (the function's negative
// numerators), results are capped at the depth's maximum; every 16-bit input
// gives exactly what oxelLimitedToFullY gives.
// Wide is the narrowest type that holds the numerator: 16 bits suffice for
// 8-bit samples (239 x 255 + 109 < 65536), which keeps more lanes per vector.
template <typename Sample, typename Wide, uint32_t Offset, uint32_t Scale, uint32_t Rounding, uint32_t Divisor,
          uint32_t Max>
void limitedToFullRow(const Sample* in, Sample* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    Wide v = in[x];
    v = static_cast<Wide>(v > Offset ? v - Offset : 0);
    if (v > Max - Offset) v = static_cast<Wide>(Max - Offset);  // caps the numerator; the result caps at Max anyway
    const Wide q = static_cast<Wide>((v * Scale + Rounding) / Divisor);
    out[x] = static_cast<Sample>(q < Max ? q : Max);
  }
}

// The 10-bit expansion in 16-bit lanes. With v' = v - 64 (at most 959 once
// capped) the quotient ((v' x 1023 + 438) / 876) is v' + (v' x 147 + 438) /
// 876, and since 876 = 4 x 219, 147 = 4 x 36 + 3 and 438 = 4 x 109 + 2 that is
// v' + (36 v' + 109 + (3 v' + 2) / 4) / 219, whose terms all fit 16 bits.
inline void limitedToFullRow10(const uint16_t* in, uint16_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    uint16_t v = in[x];
    v = static_cast<uint16_t>(v > 64 ? v - 64 : 0);
    if (v > 959) v = 959;
    const uint16_t m = static_cast<uint16_t>(36 * v + 109 + ((3 * v + 2) >> 2));
    const uint16_t q = static_cast<uint16_t>(v + m / 219);
    out[x] = q < 1023 ? q : 1023;
  }
}

// Expands a plane of depth 8, 10 or 12 (16-bit samples above 8) row by row;
// other depths are left to the caller.
inline bool limitedToFullPlane(const uint8_t* src, uint32_t srcRowBytes, uint8_t* dst, uint32_t dstRowBytes,
                               uint32_t width, uint32_t height, uint32_t depth) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = src + size_t{y} * srcRowBytes;
    uint8_t* out = dst + size_t{y} * dstRowBytes;
    switch (depth) {
      case 8:
        limitedToFullRow<uint8_t, uint16_t, 16, 255, 109, 219, 255>(in, out, width);
        break;
      case 10:
        limitedToFullRow10(reinterpret_cast<const uint16_t*>(in), reinterpret_cast<uint16_t*>(out), width);
        break;
      case 12:
        limitedToFullRow<uint16_t, uint32_t, 256, 4095, 1752, 3504, 4095>(reinterpret_cast<const uint16_t*>(in),
                                                                 reinterpret_cast<uint16_t*>(out), width);
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace oxel

#endif
