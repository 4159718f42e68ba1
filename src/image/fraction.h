#ifndef OXEL_IMAGE_FRACTION_H
#define OXEL_IMAGE_FRACTION_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// The fraction helpers below (on the public oxelFraction) keep d > 0 and
// report false instead of letting a numerator or denominator leave int32.

// Reduces f to lowest terms.
void oxelFractionSimplify(oxelFraction* f);

// Brings a and b to one denominator. False, with both untouched, when a
// scaled numerator or the product of the denominators does not fit int32.
bool oxelFractionCommonDenominator(oxelFraction* a, oxelFraction* b);

// *result = a + b or a - b in lowest terms; false (result untouched) on
// int32 overflow.
bool oxelFractionAdd(oxelFraction a, oxelFraction b, oxelFraction* result);
bool oxelFractionSub(oxelFraction a, oxelFraction b, oxelFraction* result);

// Continued-fraction approximation of v with numerator <= maxNumerator.
// False for negative or NaN values and for values above maxNumerator.
bool oxelDoubleToFraction(uint32_t maxNumerator, double v, uint32_t* numerator,
                          uint32_t* denominator);

}  // namespace oxel

#endif
