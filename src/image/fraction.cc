#include "image/fraction.h"

#include <math.h>
#include <stdint.h>

namespace oxel {
namespace {

constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

bool fitsInt32(int64_t v) { return v >= kInt32Min && v <= kInt32Max; }

uint64_t magnitude(int32_t v) { return static_cast<uint64_t>(v < 0 ? -int64_t{v} : int64_t{v}); }

uint64_t greatestCommonDivisor(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

bool combine(oxelFraction a, oxelFraction b, bool subtract, oxelFraction* result) {
  if (!oxelFractionCommonDenominator(&a, &b)) return false;
  const int64_t n = subtract ? int64_t{a.n} - b.n : int64_t{a.n} + b.n;
  if (!fitsInt32(n)) return false;
  oxelFraction sum = {static_cast<int32_t>(n), a.d};
  oxelFractionSimplify(&sum);
  *result = sum;
  return true;
}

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

void oxelFractionSimplify(oxelFraction* f) {
  // In 64 bits because the magnitude of INT32_MIN does not fit int32.
  const uint64_t g = greatestCommonDivisor(magnitude(f->n), magnitude(f->d));
  if (g < 2) return;
  f->n = static_cast<int32_t>(int64_t{f->n} / static_cast<int64_t>(g));
  f->d = static_cast<int32_t>(int64_t{f->d} / static_cast<int64_t>(g));
}

bool oxelFractionCommonDenominator(oxelFraction* a, oxelFraction* b) {
  if (a->d < 1 || b->d < 1) return false;
  oxelFraction x = *a;
  oxelFraction y = *b;
  oxelFractionSimplify(&x);
  oxelFractionSimplify(&y);
  if (x.d != y.d) {
    const int64_t xn = int64_t{x.n} * y.d;
    const int64_t d = int64_t{x.d} * y.d;
    const int64_t yn = int64_t{y.n} * x.d;
    if (!fitsInt32(xn) || !fitsInt32(d) || !fitsInt32(yn)) return false;
    x = {static_cast<int32_t>(xn), static_cast<int32_t>(d)};
    y = {static_cast<int32_t>(yn), static_cast<int32_t>(d)};
  }
  *a = x;
  *b = y;
  return true;
}

bool oxelFractionAdd(oxelFraction a, oxelFraction b, oxelFraction* result) {
  return combine(a, b, /*subtract=*/false, result);
}

bool oxelFractionSub(oxelFraction a, oxelFraction b, oxelFraction* result) {
  return combine(a, b, /*subtract=*/true, result);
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
