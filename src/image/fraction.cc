#include <math.h>
#include <stdint.h>

#include "image/crop.h"

namespace oxel {
namespace {

// Bounds the work for values whose continued fraction does not end early.
constexpr int kFractionMaxIterations = 39;

constexpr double kUint32Max = 4294967295.0;

// round() of a product that the denominator bound keeps near maxNumerator;
// false when rounding still lands outside uint32, since converting such a
// double to an integer is undefined.
bool roundToUint32(double v, uint32_t* out) {
  const double r = round(v);
  if (!(r >= 0.0 && r <= kUint32Max)) return false;
  *out = static_cast<uint32_t>(r);
  return true;
}

}  // namespace

bool oxelDoubleToFraction(uint32_t maxNumerator, double v, uint32_t* numerator,
                          uint32_t* denominator) {
  // Written so that NaN fails too.
  if (!(v >= 0.0) || v > maxNumerator) return false;

  // Bounding the denominator by maxNumerator / v keeps denominator * v, and so
  // the numerator, within maxNumerator.
  uint32_t maxDenominator = UINT32_MAX;
  if (v > 1.0) maxDenominator = static_cast<uint32_t>(floor(maxNumerator / v));

  uint32_t d = 1;
  uint32_t previousD = 0;
  uint32_t n;
  double remainder = v - floor(v);
  for (int i = 0; i < kFractionMaxIterations; ++i) {
    if (!roundToUint32(d * v, &n) || n > maxNumerator) return false;
    if (d * v - n == 0.0) break;
    // remainder may reach 0 or a subnormal: the reciprocal is then infinite
    // and so is the next denominator, which ends the loop below before any
    // conversion.
    remainder = 1.0 / remainder;
    const double term = floor(remainder);
    const double next = previousD + term * d;
    if (next > maxDenominator) break;
    previousD = d;
    d = static_cast<uint32_t>(next);
    remainder -= term;
  }
  if (!roundToUint32(d * v, &n) || n > maxNumerator) return false;
  *numerator = n;
  *denominator = d;
  return true;
}

}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelBool oxelDoubleToSignedFraction(double v, oxelSignedFraction* fraction) {
  if (!fraction) return 0;
  uint32_t n;
  uint32_t d;
  if (!oxelDoubleToFraction(INT32_MAX, fabs(v), &n, &d)) return 0;
  // n <= INT32_MAX, so the negation cannot overflow.
  fraction->n = v < 0 ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
  fraction->d = d;
  return 1;
}

OXEL_API oxelBool oxelDoubleToUnsignedFraction(double v, oxelUnsignedFraction* fraction) {
  if (!fraction) return 0;
  uint32_t n;
  uint32_t d;
  if (!oxelDoubleToFraction(UINT32_MAX, v, &n, &d)) return 0;
  fraction->n = n;
  fraction->d = d;
  return 1;
}

}  // extern "C"
