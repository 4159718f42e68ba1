#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {
namespace {

// Limited range at one depth: Y spans [offset, offset + yLength], UV
// [offset, offset + uvLength]; full range spans [0, fullMax].
struct RangeLimits {
  int64_t offset;
  int64_t yLength;
  int64_t uvLength;
  int64_t fullMax;
};

bool rangeLimits(int depth, RangeLimits* limits) {
  switch (depth) {
    case 8:
      *limits = {16, 219, 224, 255};
      return true;
    case 10:
      *limits = {64, 876, 896, 1023};
      return true;
    case 12:
      *limits = {256, 3504, 3584, 4095};
      return true;
    default:
      return false;
  }
}

int64_t clampTo(int64_t v, int64_t low, int64_t high) { return v < low ? low : (v > high ? high : v); }

// Arithmetic in 64 bits: v x 4095 does not fit an int for large v. Division
// truncates toward zero, as the rounding terms assume.
int limitedToFull(int depth, int v, bool chroma) {
  RangeLimits l;
  if (!rangeLimits(depth, &l)) return v;
  const int64_t length = chroma ? l.uvLength : l.yLength;
  const int64_t full = ((int64_t{v} - l.offset) * l.fullMax + length / 2) / length;
  return static_cast<int>(clampTo(full, 0, l.fullMax));
}

int fullToLimited(int depth, int v, bool chroma) {
  RangeLimits l;
  if (!rangeLimits(depth, &l)) return v;
  const int64_t length = chroma ? l.uvLength : l.yLength;
  const int64_t scaled = (int64_t{v} * length + l.fullMax / 2) / l.fullMax;
  return static_cast<int>(l.offset + clampTo(scaled, 0, length));
}

}  // namespace
}  // namespace oxel

extern "C" {

OXEL_API int oxelLimitedToFullY(int depth, int v) { return oxel::limitedToFull(depth, v, false); }

OXEL_API int oxelLimitedToFullUV(int depth, int v) { return oxel::limitedToFull(depth, v, true); }

OXEL_API int oxelFullToLimitedY(int depth, int v) { return oxel::fullToLimited(depth, v, false); }

OXEL_API int oxelFullToLimitedUV(int depth, int v) { return oxel::fullToLimited(depth, v, true); }

}  // extern "C"
