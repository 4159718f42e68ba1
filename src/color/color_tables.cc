/*
 * Holds the numeric side of colour description: chromaticities, transfer curves and luma weights
 * keyed by their numeric codes, and the 3x3 matrix arithmetic that turns chromaticities into RGB
 * conversions. Lookups scan the constant tables linearly; an unknown primaries or transfer code
 * falls back to the first row, an unknown matrix code to the BT.601 weights. Each transfer row
 * pairs a signal-to-linear curve with its inverse, and callers receive plain function pointers.
 * Conversions between two sets of primaries go through XYZ adapted to D50, so that both sides
 * share one white. The only state is constant, and results go to the caller's storage.
 */
#include "color/color_tables.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "oxel/oxel.h"

namespace oxel {
namespace {

// A NaN fails both comparisons and passes through unchanged, so this bounds ordinary numbers and
// infinities only.
float clampUnit(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
// With a NaN as first argument, minF and maxF return the second one. The curves put the variable
// first and the constant bound second, so a NaN input becomes that bound.
float minF(float a, float b) { return a < b ? a : b; }
float maxF(float a, float b) { return a > b ? a : b; }

// The constants below are the single-precision values the curves are defined
// with; the BT.709, SMPTE 240M and sRGB ones are the variants that make the
// linear and power segments meet exactly.

float toLinearBT709(float x) {
  if (x < 0.0f) return 0.0f;
  // The breakpoint is the linear one of the inverse times the slope: 0.01805397 * 4.5 =
  // 0.08124286. Changing one constant without its partner opens a step between the segments.
  if (x < 0.08124286f) return x / 4.5f;
  // The exponent is 1 / 0.45. A signal of 0.5 gives (0.5993 / 1.0993)^2.2222, about 0.26.
  if (x < 1.0f) return powf((x + 0.09929682f) / 1.0992968f, 2.2222223f);
  return 1.0f;
}

float fromLinearBT709(float x) {
  if (x < 0.0f) return 0.0f;
  if (x < 0.01805397f) return 4.5f * x;
  if (x < 1.0f) return 1.0992968f * powf(x, 0.45f) - 0.09929682f;
  return 1.0f;
}

// The exponents of each gamma pair are reciprocals (0.45454544 = 1 / 2.2, 0.35714287 = 1 / 2.8).
// Clamping first matters because powf of a negative base with a fractional exponent is NaN.
float toLinearGamma22(float x) { return powf(clampUnit(x), 2.2f); }
float fromLinearGamma22(float x) { return powf(clampUnit(x), 0.45454544f); }
float toLinearGamma28(float x) { return powf(clampUnit(x), 2.8f); }
float fromLinearGamma28(float x) { return powf(clampUnit(x), 0.35714287f); }

float toLinearSMPTE240(float x) {
  if (x < 0.0f) return 0.0f;
  // Same construction as BT.709 with a slope of 4: the inverse switches at 0.022821585, and four
  // times that is 0.09128634.
  if (x < 0.09128634f) return x * 0.25f;
  if (x < 1.0f) return powf((x + 0.1115722f) / 1.1115721f, 2.2222223f);
  return 1.0f;
}

float fromLinearSMPTE240(float x) {
  if (x < 0.0f) return 0.0f;
  if (x < 0.022821585f) return 4.0f * x;
  if (x < 1.0f) return 1.1115721f * powf(x, 0.45f) - 0.1115722f;
  return 1.0f;
}

// Serves as both directions of the linear row, so even linear content is clipped to 0..1.
float linearClamp(float x) { return clampUnit(x); }

// The log curves bottom out at half their smallest representable linear value,
// which the inverse maps back to 0.
float toLinearLog100(float x) {
  // Signals just above 0 give 10^-2 = 0.01, the smallest value the power yields, and 0 itself
  // gives half of that. In between, a signal of 0.5 gives 10^-1 = 0.1, and the inverse returns 1 +
  // 0.5 * -1 = 0.5.
  if (x <= 0.0f) return 0.005f;
  return powf(10.0f, 2.0f * (minF(x, 1.0f) - 1.0f));
}

float fromLinearLog100(float x) {
  // The cut also keeps 0 and negative values away from log10f.
  if (x <= 0.01f) return 0.0f;
  return 1.0f + 0.5f * log10f(minF(x, 1.0f));
}

float toLinearLog100Sqrt10(float x) {
  // Half of 10^-2.5 = 0.0031622776, the cut of the inverse. A signal of 0.6 gives 10^(2.5 * -0.4)
  // = 0.1, and back again 1 - 1 / 2.5 = 0.6.
  if (x <= 0.0f) return 0.0015811388f;
  return powf(10.0f, 2.5f * (minF(x, 1.0f) - 1.0f));
}

float fromLinearLog100Sqrt10(float x) {
  if (x <= 0.0031622776f) return 0.0f;
  return 1.0f + log10f(minF(x, 1.0f)) / 2.5f;
}

// IEC 61966-2-4 extends BT.709 oddly to negative values and beyond 1.
float toLinearIEC61966(float x) {
  // The sign is taken out before powf, which would return NaN for a negative base. There is no
  // clamp at either end, so callers can get negative values and values above 1.
  if (x < -0.08124286f) return -powf((0.09929682f - x) / 1.0992968f, 2.2222223f);
  if (x < 0.08124286f) return x / 4.5f;
  return powf((x + 0.09929682f) / 1.0992968f, 2.2222223f);
}

float fromLinearIEC61966(float x) {
  if (x < -0.01805397f) return -1.0992968f * powf(-x, 0.45f) + 0.09929682f;
  if (x < 0.01805397f) return 4.5f * x;
  return 1.0992968f * powf(x, 0.45f) - 0.09929682f;
}

// BT.1361 extends BT.709 to negative values down to -0.25 only.
float toLinearBT1361(float x) {
  if (x < -0.25f) return -0.25f;
  // Numerator and divisor are both negative here, so the base of powf is positive. At x = -0.25
  // the quotient is 1 and the result -0.25, which meets the clamp above. The constants are a
  // quarter of the BT.709 ones: 1.0992968 / 4 = 0.2748242.
  if (x < 0.0f) return -0.25f * powf((x - 0.024824206f) / -0.2748242f, 2.2222223f);
  if (x < 0.08124286f) return x / 4.5f;
  if (x < 1.0f) return powf((x + 0.09929682f) / 1.0992968f, 2.2222223f);
  return 1.0f;
}

float fromLinearBT1361(float x) {
  if (x < -0.25f) return -0.25f;
  if (x < 0.0f) return -0.2748242f * powf(-4.0f * x, 0.45f) + 0.024824206f;
  if (x < 0.01805397f) return 4.5f * x;
  if (x < 1.0f) return 1.0992968f * powf(x, 0.45f) - 0.09929682f;
  return 1.0f;
}

float toLinearSRGB(float x) {
  if (x < 0.0f) return 0.0f;
  // The breakpoint is again the inverse's times the slope: 0.0030412825 * 12.92 = 0.03929337.
  if (x < 0.03929337f) return x / 12.92f;
  if (x < 1.0f) return powf((x + 0.055010717f) / 1.0550107f, 2.4f);
  return 1.0f;
}

float fromLinearSRGB(float x) {
  if (x < 0.0f) return 0.0f;
  if (x < 0.0030412825f) return 12.92f * x;
  if (x < 1.0f) return 1.0550107f * powf(x, 0.41666666f) - 0.055010717f;
  return 1.0f;
}

// PQ signals are absolute (1.0 = 10000 cd/m2); linear 1.0 is the 203 cd/m2
// reference white. The denominator floor keeps signals above 1 from dividing
// by zero.
float toLinearPQ(float x) {
  if (x <= 0.0f) return 0.0f;
  const float p = powf(x, 0.012683313f);
  // For tiny signals p lies below 0.8359375; without the floor the base would be negative and powf
  // would return NaN.
  const float num = maxF(p - 0.8359375f, 0.0f);
  const float den = maxF(18.8515625f - 18.6875f * p, FLT_MIN);
  // At signal 1.0, p is 1 and both num and den are 0.1640625, so the result is 10000 / 203, about
  // 49.26. Linear values from this curve therefore go far beyond 1.
  return powf(num / den, 6.277395f) * 10000.0f / 203.0f;
}

float fromLinearPQ(float x) {
  if (x <= 0.0f) return 0.0f;
  // Undoes the reference white scaling: linear 1.0 becomes 0.0203 of the peak, which ends as a
  // signal of about 0.58. Anything brighter than 10000 cd/m2 is clipped to signal 1.
  const float y = clampUnit(x * 203.0f / 10000.0f);
  const float p = powf(y, 0.1593017578125f);
  // Equals (0.8359375 + 18.8515625 * p) / (1 + 18.6875 * p) raised to 78.84375, with the 1 split
  // off the fraction. At p = 1 the fraction is 0 by subtraction, so the peak gives exactly 1.
  return powf(0.1640625f * (p - 1.0f) / (1.0f + 18.6875f * p) + 1.0f, 78.84375f);
}

float toLinearST428(float x) { return powf(maxF(x, 0.0f), 2.6f) / 0.9165553f; }
float fromLinearST428(float x) { return powf(maxF(x, 0.0f) * 0.9165553f, 0.3846154f); }

// HLG is taken as shown on a 1000 cd/m2 display (system gamma 1.2, applied
// per channel) and scaled so that 1.0 is the 203 cd/m2 reference white.
float toLinearHLG(float x) {
  if (x < 0.0f) return 0.0f;
  // Both branches give 1/12 at x = 0.5, so the curve has no step there.
  const float e = x <= 0.5f ? x * x * 0.33333334f
                            : (expf((x - 0.5599107f) / 0.17883277f) + 0.28466892f) / 12.0f;
  // Signal 1.0 gives 1000 / 203, about 4.93, and signal 0.75 lands very close to 1.0, the
  // reference white.
  return powf(e, 1.2f) * 1000.0f / 203.0f;
}

float fromLinearHLG(float x) {
  const float y = clampUnit(x * 203.0f / 1000.0f);
  // 0.8333333 is 1 / 1.2: the system gamma is undone first, as the square root and log segments
  // below work on scene light, with their switch at 1/12.
  const float s = powf(y, 0.8333333f);
  if (s <= 0.083333336f) return sqrtf(3.0f * s);
  return 0.17883277f * logf(12.0f * s - 0.28466892f) + 0.5599107f;
}

// The HLG OETF and its inverse on relative scene light, without the system
// gamma of the display curves above: constant-luminance luma is formed from
// scene light.
float sceneToLinearHLG(float x) {
  if (x <= 0.0f) return 0.0f;
  if (x <= 0.5f) return x * x * 0.33333334f;
  // Signal 1.0 gives (11.715 + 0.285) / 12 = 1, so unlike the display curve this one stays within
  // 0..1.
  if (x < 1.0f) return (expf((x - 0.5599107f) / 0.17883277f) + 0.28466892f) / 12.0f;
  return 1.0f;
}

float sceneFromLinearHLG(float x) {
  const float e = clampUnit(x);
  if (e <= 0.083333336f) return sqrtf(3.0f * e);
  return 0.17883277f * logf(12.0f * e - 0.28466892f) + 0.5599107f;
}

// Bradford cone response matrix and the cone response of the D50 white.
const oxelMatrix3x3 kBradford = {{0.8951, 0.2664, -0.1614,   //
                                  -0.7502, 1.7135, 0.0367,   //
                                  0.0389, -0.0685, 1.0296}};
// Depends on kBradford: another cone matrix would need its own D50 response here, or whites would
// no longer land on D50.
const double kD50Cone[3] = {0.996284, 1.02043, 0.818644};

// Returns a pointer into the constant table, so there is nothing to free. The eight values are the
// x, y pairs of red, green, blue and white. Code 2 (unspecified) and other codes without a row
// yield the BT.709 values, so callers need no null check.
const float* primariesValues(uint16_t colorPrimaries) {
  for (const ColorPrimariesEntry& entry : oxelColorPrimariesTable) {
    if (static_cast<uint16_t>(entry.code) == colorPrimaries) return entry.primaries;
  }
  return oxelColorPrimariesTable[0].primaries;
}

// Codes without a row, such as 2, get the BT.709 curves, so the function pointers handed out are
// non-null.
const TransferCharacteristicsEntry& transferEntry(uint16_t transferCharacteristics) {
  for (const TransferCharacteristicsEntry& entry : oxelTransferCharacteristicsTable) {
    if (static_cast<uint16_t>(entry.code) == transferCharacteristics) return entry;
  }
  return oxelTransferCharacteristicsTable[0];
}

// Matrices are row-major and vectors are columns. out must not be the same array as v, since each
// row is stored before the next one reads v.
void matrixTimesVector(const oxelMatrix3x3& m, const double v[3], double out[3]) {
  for (int i = 0; i < 3; ++i) {
    out[i] = m.m[i * 3] * v[0] + m.m[i * 3 + 1] * v[1] + m.m[i * 3 + 2] * v[2];
  }
}

oxelMatrix3x3 diagonal(const double d[3]) { return {{d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]}}; }

}  // namespace

// The first row doubles as the fallback of primariesValues and has to stay BT.709. Order also
// decides the reverse lookup: codes 6 and 7 carry identical values, and the first match wins.
const ColorPrimariesEntry oxelColorPrimariesTable[kColorPrimariesTableSize] = {
    {1, "BT.709", {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f}},
    {4, "BT.470-6 System M", {0.67f, 0.33f, 0.21f, 0.71f, 0.14f, 0.08f, 0.31f, 0.316f}},
    {5, "BT.470-6 System BG", {0.64f, 0.33f, 0.29f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f}},
    {6, "BT.601", {0.63f, 0.34f, 0.31f, 0.595f, 0.155f, 0.07f, 0.3127f, 0.329f}},
    {7, "SMPTE 240M", {0.63f, 0.34f, 0.31f, 0.595f, 0.155f, 0.07f, 0.3127f, 0.329f}},
    {8, "Generic film", {0.681f, 0.319f, 0.243f, 0.692f, 0.145f, 0.049f, 0.31f, 0.316f}},
    {9, "BT.2020", {0.708f, 0.292f, 0.17f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.329f}},
    {10, "XYZ", {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.3333f, 0.3333f}},
    {11, "SMPTE RP 431-2", {0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, 0.314f, 0.351f}},
    {12, "SMPTE EG 432-1 (DCI P3)", {0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, 0.3127f, 0.329f}},
    {22, "EBU Tech. 3213-E", {0.63f, 0.34f, 0.295f, 0.605f, 0.155f, 0.077f, 0.3127f, 0.329f}},
};

// The first row is the fallback of transferEntry. Output ranges differ by row: PQ and HLG exceed
// 1, IEC 61966-2-4 is unbounded and BT.1361 reaches down to -0.25, so callers cannot assume 0..1.
const TransferCharacteristicsEntry
    oxelTransferCharacteristicsTable[kTransferCharacteristicsTableSize] = {
        {1, "BT.709", toLinearBT709, fromLinearBT709},
        {4, "BT.470-6 System M", toLinearGamma22, fromLinearGamma22},
        {5, "BT.470-6 System BG", toLinearGamma28, fromLinearGamma28},
        {6, "BT.601", toLinearBT709, fromLinearBT709},
        {7, "SMPTE 240M", toLinearSMPTE240, fromLinearSMPTE240},
        {8, "Linear", linearClamp, linearClamp},
        {9, "100:1 Log", toLinearLog100, fromLinearLog100},
        {10, "100sqrt(10):1 Log", toLinearLog100Sqrt10, fromLinearLog100Sqrt10},
        {11, "IEC 61966-2-4", toLinearIEC61966, fromLinearIEC61966},
        {12, "BT.1361", toLinearBT1361, fromLinearBT1361},
        {13, "sRGB", toLinearSRGB, fromLinearSRGB},
        {14, "10bit BT.2020", toLinearBT709, fromLinearBT709},
        {15, "12bit BT.2020", toLinearBT709, fromLinearBT709},
        {16, "SMPTE ST 2084 (PQ)", toLinearPQ, fromLinearPQ},
        {17, "SMPTE ST 428-1", toLinearST428, fromLinearST428},
        {18, "ARIB STD-B67 (HLG)", toLinearHLG, fromLinearHLG},
};

// Only kr and kb are stored, as kg is what remains of 1. The first row is no fallback here; a code
// without a row is settled by oxelCalcYUVCoefficients.
const MatrixCoefficientsEntry oxelMatrixCoefficientsTable[kMatrixCoefficientsTableSize] = {
    {1, "BT.709", 0.2126f, 0.0722f},
    {4, "FCC USFC 73.682", 0.3f, 0.11f},
    {5, "BT.470-6 System BG", 0.299f, 0.114f},
    {6, "BT.601", 0.299f, 0.114f},
    {7, "SMPTE ST 240", 0.212f, 0.087f},
    {9, "BT.2020 (non-constant luminance)", 0.2627f, 0.0593f},
};

oxelTransferFunction oxelTransferToLinearFunction(uint16_t transferCharacteristics) {
  return transferEntry(transferCharacteristics).toLinear;
}

oxelTransferFunction oxelTransferFromLinearFunction(uint16_t transferCharacteristics) {
  return transferEntry(transferCharacteristics).fromLinear;
}

// Only HLG (18) has a separate scene curve; other codes share the display one. Take the inverse
// from oxelTransferSceneFromLinearFunction: the two HLG scales differ, with signal 1.0 being 1 in
// one and about 4.93 in the other.
oxelTransferFunction oxelTransferSceneToLinearFunction(uint16_t transferCharacteristics) {
  if (transferCharacteristics == 18) return sceneToLinearHLG;
  return oxelTransferToLinearFunction(transferCharacteristics);
}

oxelTransferFunction oxelTransferSceneFromLinearFunction(uint16_t transferCharacteristics) {
  if (transferCharacteristics == 18) return sceneFromLinearHLG;
  return oxelTransferFromLinearFunction(transferCharacteristics);
}

void oxelCalcYUVCoefficients(const oxelImage* image, float* kr, float* kg, float* kb) {
  // Codes 12 and 13 are the non-constant and constant luminance forms of
  // the chromaticity-derived coefficients.
  if (image->matrixCoefficients == 12 || image->matrixCoefficients == 13) {
    oxelLumaCoefficientsFromPrimaries(image->colorPrimaries, kr, kg, kb);
    return;
  }
  // BT.2020 constant luminance (10) weighs linear light with the
  // coefficients of its non-constant form (9).
  const uint16_t code = image->matrixCoefficients == 10 ? 9 : image->matrixCoefficients;
  // Code 1 is the table's first row, so one scan covers it and codes 4 to 9.
  for (const MatrixCoefficientsEntry& entry : oxelMatrixCoefficientsTable) {
    if (static_cast<uint16_t>(entry.code) == code) {
      *kr = entry.kr;
      *kb = entry.kb;
      *kg = (1.0f - entry.kr) - entry.kb;
      return;
    }
  }
  // No coefficients of its own (identity, YCgCo, unspecified, ...): BT.601.
  *kr = 0.299f;
  *kg = 0.58699995f;
  *kb = 0.114f;
}

void oxelLumaCoefficientsFromPrimaries(uint16_t colorPrimaries, float* kr, float* kg, float* kb) {
  const float* p = primariesValues(colorPrimaries);
  const float rX = p[0], rY = p[1], gX = p[2], gY = p[3], bX = p[4], bY = p[5], wX = p[6],
              wY = p[7];
  const float rZ = 1.0f - rX - rY;
  const float gZ = 1.0f - gX - gY;
  const float bZ = 1.0f - bX - bY;
  const float wZ = 1.0f - wX - wY;
  const float den = wY * (rX * (gY * bZ - bY * gZ) + gX * (bY * rZ - rY * bZ) +
                          bX * (rY * gZ - gY * rZ));
  const float r = rY * (wX * (gY * bZ - bY * gZ) + wY * (bX * gZ - gX * bZ) +
                        wZ * (gX * bY - bX * gY)) /
                  den;
  const float b = bY * (wX * (rY * gZ - gY * rZ) + wY * (gX * rZ - rX * gZ) +
                        wZ * (rX * gY - gX * rY)) /
                  den;
  *kr = r;
  *kb = b;
  *kg = 1.0f - r - b;
}

// Builds the matrix from linear RGB to XYZ in two stages: primaries scaled to their own white,
// then a Bradford adaptation of that white to D50. Every failure returns before out is written.
bool oxelRGBToXYZD50(uint16_t colorPrimaries, oxelMatrix3x3* out) {
  const float* p = primariesValues(colorPrimaries);
  const double rX = p[0], rY = p[1], gX = p[2], gY = p[3], bX = p[4], bY = p[5], wX = p[6],
               wY = p[7];
  // The white's X and Z are divided by wY below.
  if (fabs(wY) < 1e-12) return false;

  // Each column is one primary's x, y and z = 1 - x - y, so a multiplication by an RGB column
  // vector sums the primaries by their amounts.
  const oxelMatrix3x3 primaries = {{rX, gX, bX,  //
                                    rY, gY, bY,  //
                                    1.0 - rX - rY, 1.0 - gX - gY, 1.0 - bX - bY}};
  oxelMatrix3x3 primariesInverse;
  if (!oxelMatrix3x3Inverse(&primaries, &primariesInverse)) return false;

  // Scale each primary so that R = G = B = 1 is the white point (Y = 1).
  const double white[3] = {wX / wY, 1.0, (1.0 - wX - wY) / wY};
  double scale[3];
  matrixTimesVector(primariesInverse, white, scale);
  const oxelMatrix3x3 scaleMatrix = diagonal(scale);
  oxelMatrix3x3 toXYZ;
  // A diagonal matrix on the right scales columns, that is, whole primaries; on the left it would
  // scale X, Y and Z instead.
  oxelMatrix3x3Multiply(&primaries, &scaleMatrix, &toXYZ);

  double cone[3];
  matrixTimesVector(kBradford, white, cone);
  double ratio[3];
  for (int i = 0; i < 3; ++i) {
    if (fabs(cone[i]) < 1e-12) return false;
    // The source white's cone response times this ratio is the D50 response, so after the
    // adaptation R = G = B = 1 lands on D50 whatever the primaries.
    ratio[i] = kD50Cone[i] / cone[i];
  }
  oxelMatrix3x3 bradfordInverse;
  if (!oxelMatrix3x3Inverse(&kBradford, &bradfordInverse)) return false;
  const oxelMatrix3x3 ratioMatrix = diagonal(ratio);
  oxelMatrix3x3 adaptation;
  oxelMatrix3x3Multiply(&bradfordInverse, &ratioMatrix, &adaptation);
  // The product reads from right to left: into cone space, scale, back to XYZ. adaptation is both
  // operand and destination, which works because the multiplication stores its result last.
  oxelMatrix3x3Multiply(&adaptation, &kBradford, &adaptation);

  oxelMatrix3x3Multiply(&adaptation, &toXYZ, out);
  return true;
}

bool oxelXYZD50ToRGB(uint16_t colorPrimaries, oxelMatrix3x3* out) {
  oxelMatrix3x3 toXYZ;
  if (!oxelRGBToXYZD50(colorPrimaries, &toXYZ)) return false;
  return oxelMatrix3x3Inverse(&toXYZ, out);
}

// Both matrices meet at the D50 white, so R = G = B = 1 in the source stays R = G = B = 1 in the
// destination, up to rounding. The source matrix stands on the right because it is applied first.
// On failure out is untouched.
bool oxelPrimariesConversionMatrix(uint16_t srcColorPrimaries, uint16_t dstColorPrimaries,
                                   oxelMatrix3x3* out) {
  oxelMatrix3x3 srcToXYZ;
  oxelMatrix3x3 xyzToDst;
  if (!oxelRGBToXYZD50(srcColorPrimaries, &srcToXYZ)) return false;
  if (!oxelXYZD50ToRGB(dstColorPrimaries, &xyzToDst)) return false;
  oxelMatrix3x3Multiply(&xyzToDst, &srcToXYZ, out);
  return true;
}

// Divides the transposed cofactors by the determinant. A determinant below 1e-12 in magnitude
// counts as singular and leaves out as it was; in and out may be the same matrix, since the result
// is stored at the end.
bool oxelMatrix3x3Inverse(const oxelMatrix3x3* in, oxelMatrix3x3* out) {
  const double* m = in->m;
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  // Also refuses a NaN determinant.
  if (!(fabs(det) >= 1e-12)) return false;
  const double inv = 1.0 / det;
  const oxelMatrix3x3 result = {{c00 * inv, (m[2] * m[7] - m[1] * m[8]) * inv,
                                 (m[1] * m[5] - m[2] * m[4]) * inv,  //
                                 c01 * inv, (m[0] * m[8] - m[2] * m[6]) * inv,
                                 (m[2] * m[3] - m[0] * m[5]) * inv,  //
                                 c02 * inv, (m[1] * m[6] - m[0] * m[7]) * inv,
                                 (m[0] * m[4] - m[1] * m[3]) * inv}};
  *out = result;
  return true;
}

// Computes a times b, so b acts first on a column vector. The local result lets out be a or b.
void oxelMatrix3x3Multiply(const oxelMatrix3x3* a, const oxelMatrix3x3* b, oxelMatrix3x3* out) {
  oxelMatrix3x3 result;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      result.m[i * 3 + j] = a->m[i * 3] * b->m[j] + a->m[i * 3 + 1] * b->m[3 + j] +
                            a->m[i * 3 + 2] * b->m[6 + j];
    }
  }
  *out = result;
}

// Works in place on a double copy of the input. Nothing is clamped: colours outside the
// destination gamut come out negative or above 1, and the caller has to deal with them.
void oxelMatrix3x3ApplyRGB(float rgb[3], const oxelMatrix3x3* m) {
  const double in[3] = {rgb[0], rgb[1], rgb[2]};
  double result[3];
  matrixTimesVector(*m, in, result);
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<float>(result[i]);
}

}  // namespace oxel

extern "C" {

// A null destination is ignored, and an unknown code yields the BT.709 values rather than an
// error.
OXEL_API void oxelColorPrimariesGetValues(uint16_t colorPrimaries, float outPrimaries[8]) {
  if (!outPrimaries) return;
  memcpy(outPrimaries, oxel::primariesValues(colorPrimaries), 8 * sizeof(float));
}

// Returns 0 and a null name when no row matches, so a caller can tell this from a real code. The
// name points to constant text that must not be freed.
OXEL_API uint16_t oxelColorPrimariesFind(const float inPrimaries[8], const char** outName) {
  if (outName) *outName = nullptr;
  if (!inPrimaries) return 0;
  for (const oxel::ColorPrimariesEntry& entry : oxel::oxelColorPrimariesTable) {
    bool matches = true;
    for (int i = 0; i < 8 && matches; ++i) {
      // The tolerance absorbs rounding in stored chromaticities yet keeps close rows apart: the
      // white x of codes 11 and 12 differs by 0.0013. A NaN fails the comparison and matches
      // nothing.
      matches = fabsf(inPrimaries[i] - entry.primaries[i]) < 0.001f;
    }
    if (matches) {
      if (outName) *outName = entry.name;
      return static_cast<uint16_t>(entry.code);
    }
  }
  return 0;
}

// Succeeds only for the curves that are a pure power. For other codes, sRGB included, *gamma is
// left as it was.
OXEL_API oxelResult oxelTransferCharacteristicsGetGamma(uint16_t transferCharacteristics,
                                                        float* gamma) {
  if (!gamma) return OXEL_RESULT_INVALID_ARGUMENT;
  switch (transferCharacteristics) {
    case 4:
      *gamma = 2.2f;
      return OXEL_RESULT_OK;
    case 5:
      *gamma = 2.8f;
      return OXEL_RESULT_OK;
    case 8:
      *gamma = 1.0f;
      return OXEL_RESULT_OK;
    default:
      return OXEL_RESULT_INVALID_ARGUMENT;
  }
}

// The reverse of oxelTransferCharacteristicsGetGamma, with 0 for no match. 2.1995 still gives 4,
// while 2.4 or a NaN gives 0.
OXEL_API uint16_t oxelTransferCharacteristicsFindByGamma(float gamma) {
  if (fabsf(gamma - 2.2f) < 0.001f) return 4;
  if (fabsf(gamma - 1.0f) < 0.001f) return 8;
  if (fabsf(gamma - 2.8f) < 0.001f) return 5;
  return 0;
}

}  // extern "C"
