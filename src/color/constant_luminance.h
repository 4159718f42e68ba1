#ifndef OXEL_COLOR_CONSTANT_LUMINANCE_H
#define OXEL_COLOR_CONSTANT_LUMINANCE_H

#include <stdint.h>

#include "color/color_tables.h"

namespace oxel {

// Constant-luminance Y'CbCr (matrixCoefficients 10 and 13, ITU-T H.273):
// luma is the transfer curve of the luminance of linear light,
// Y' = T(kr R + kg G + kb B), and each colour difference has one divisor
// per sign, so that B' - Y' and R' - Y' over their whole range map onto
// -0.5 ... 0.5:
//   Cb = (B' - Y') / (2 Nb) when B' - Y' <= 0, else (B' - Y') / (2 Pb),
//   Cr = (R' - Y') / (2 Nr) when R' - Y' <= 0, else (R' - Y') / (2 Pr),
// with Nb = T(1 - kb), Pb = 1 - T(kb), Nr = T(1 - kr), Pr = 1 - T(kr): the
// differences of pure blue and red and of their complements, yellow and
// cyan.
//
// T is the curve of the image's transferCharacteristics. Unspecified and
// unknown codes get the BT.709 curve, the BT.2020 camera curve that
// code 10 is defined with (14 and 15 are the same curve). The library's
// curves put 1.0 of linear light at the reference white, not at the signal's
// peak (PQ, ST 428), so luminance is formed on the scale where the signal's
// peak is linearScale.
struct ConstantLuminance {
  oxelTransferFunction toLinear;
  oxelTransferFunction fromLinear;
  float linearScale;  // toLinear(1.0)
  float kr, kg, kb;
  // 2 Nb, 2 Pb, 2 Nr, 2 Pr
  float divisorNegB, divisorPosB, divisorNegR, divisorPosR;
};

ConstantLuminance oxelPrepareConstantLuminance(uint16_t transferCharacteristics, float kr,
                                               float kb);

// Non-linear R', G', B' in 0 ... 1 to normalised Y' (0 ... 1) and Cb, Cr
// (-0.5 ... 0.5).
void oxelConstantLuminanceToYUV(const ConstantLuminance& c, float r, float g, float b, float* y,
                                float* cb, float* cr);

// Normalised Y', Cb, Cr to R', G', B', each in 0 ... 1 (a NaN from
// degenerate coefficients becomes 0).
void oxelConstantLuminanceToRGB(const ConstantLuminance& c, float y, float cb, float cr,
                                float rgb[3]);

}  // namespace oxel

#endif
