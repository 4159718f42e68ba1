#include "color/exact_reciprocal.h"

#include <math.h>
#include <string.h>

namespace oxel {
namespace {

// Samples checked at most: the check runs once per conversion, and deeper
// samples (16 bits) are left to the division.
constexpr uint32_t kMaxCheckedSample = 4095;

bool sameBits(float a, float b) { return memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

ExactReciprocal exactReciprocal(float bias, float divisor, uint32_t maxSample) {
  const ExactReciprocal none = {0.0f, 0.0f};
  if (!(divisor > 0.0f) || !isfinite(divisor) || maxSample > kMaxCheckedSample) return none;
  if (!(bias >= 0.0f) || bias > static_cast<float>(maxSample)) return none;
  // |s - bias| < 2^bits, so hi of 23 - bits significant bits keeps a * hi
  // within a float's 24.
  int bits = 0;
  while ((uint32_t{1} << bits) <= maxSample) ++bits;
  const double inverse = 1.0 / static_cast<double>(divisor);
  int exponent;
  frexp(inverse, &exponent);  // inverse = f 2^exponent, f in [0.5, 1)
  const double scale = ldexp(1.0, 23 - bits - exponent);
  const float hi = static_cast<float>(floor(inverse * scale) / scale);
  const float lo = static_cast<float>(inverse - static_cast<double>(hi));
  for (uint32_t s = 0; s <= maxSample; ++s) {
    const float a = static_cast<float>(static_cast<int32_t>(s)) - bias;
    const float quotient = a / divisor;
    const float sum = a * hi + a * lo;
    if (!sameBits(quotient, sum)) return none;
  }
  return {hi, lo};
}

}  // namespace oxel
