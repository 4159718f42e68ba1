#ifndef OXEL_COLOR_EXACT_RECIPROCAL_H
#define OXEL_COLOR_EXACT_RECIPROCAL_H

// Division by a constant as two products, where that is exact: the vector
// kernels normalise samples as (s - bias) / divisor, and a division costs
// several times what two products and a sum cost.
#include <stdint.h>

namespace oxel {

// 1 / divisor split so that, for a numerator a = s - bias with s an integer
// sample, a * hi is exact (hi keeps few enough bits) and a * hi + a * lo,
// each operation rounded in that order, is the correctly rounded a / divisor.
// hi = 0 means no such pair: the caller divides.
struct ExactReciprocal {
  float hi;
  float lo;
};

// The pair for every sample 0 ... maxSample, checked on each of them
// against (float(s) - bias) / divisor; {0, 0} where any differs, where the
// samples' numerators are too wide for an exact product, or where the
// divisor is not a positive finite number.
ExactReciprocal exactReciprocal(float bias, float divisor, uint32_t maxSample);

}  // namespace oxel

#endif
