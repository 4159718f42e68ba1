/*
 * Converts between non-linear RGB and constant-luminance Y'CbCr, with the curves, coefficients and
 * divisors gathered once in a ConstantLuminance that both directions then only read. Encoding sums
 * linear light and passes it through the curve to get luma. Decoding rebuilds blue and red from
 * luma first, then solves the luminance sum for green.
 */
#include "color/constant_luminance.h"

namespace oxel {
namespace {

// NaN becomes lo, so that later float-to-integer conversions stay defined.
float clampF(float v, float lo, float hi) {
  if (!(v > lo)) return lo;
  return v < hi ? v : hi;
}

}  // namespace

ConstantLuminance oxelPrepareConstantLuminance(uint16_t transferCharacteristics, float kr,
                                               float kb) {
  ConstantLuminance c;
  c.toLinear = oxelTransferSceneToLinearFunction(transferCharacteristics);
  c.fromLinear = oxelTransferSceneFromLinearFunction(transferCharacteristics);
  c.linearScale = c.toLinear(1.0f);
  c.kr = kr;
  c.kb = kb;
  c.kg = 1.0f - kr - kb;
  const auto curve = [&c](float luminance) {
    return c.fromLinear(clampF(luminance, 0.0f, 1.0f) * c.linearScale);
  };
  // For yellow (r = g = 1, b = 0) luma is curve(1 - kb), so b - luma over this divisor is -0.5;
  // pure blue reaches 0.5 through the next one.
  c.divisorNegB = 2.0f * curve(1.0f - kb);
  c.divisorPosB = 2.0f * (1.0f - curve(kb));
  c.divisorNegR = 2.0f * curve(1.0f - kr);
  c.divisorPosR = 2.0f * (1.0f - curve(kr));
  return c;
}

void oxelConstantLuminanceToYUV(const ConstantLuminance& c, float r, float g, float b, float* y,
                                float* cb, float* cr) {
  const float luminance = c.kr * c.toLinear(r) + c.kg * c.toLinear(g) + c.kb * c.toLinear(b);
  const float luma = c.fromLinear(clampF(luminance, 0.0f, c.linearScale));
  const float db = b - luma;
  const float dr = r - luma;
  *y = luma;
  *cb = db / (db <= 0.0f ? c.divisorNegB : c.divisorPosB);
  *cr = dr / (dr <= 0.0f ? c.divisorNegR : c.divisorPosR);
}

void oxelConstantLuminanceToRGB(const ConstantLuminance& c, float y, float cb, float cr,
                                float rgb[3]) {
  // Limited-range codes and averaged chroma can step outside the signal
  // range; the curves are defined on 0 ... 1 only.
  const float luma = clampF(y, 0.0f, 1.0f);
  const float b = clampF(luma + cb * (cb <= 0.0f ? c.divisorNegB : c.divisorPosB), 0.0f, 1.0f);
  const float r = clampF(luma + cr * (cr <= 0.0f ? c.divisorNegR : c.divisorPosR), 0.0f, 1.0f);
  // Uses the clamped r and b, so green makes up for luminance that clamping changed. A kg of 0
  // gives infinity or NaN here, which the clamps below bring back into range.
  const float g = (c.toLinear(luma) - c.kr * c.toLinear(r) - c.kb * c.toLinear(b)) / c.kg;
  rgb[0] = r;
  rgb[1] = clampF(c.fromLinear(clampF(g, 0.0f, c.linearScale)), 0.0f, 1.0f);
  rgb[2] = b;
}

}  // namespace oxel
