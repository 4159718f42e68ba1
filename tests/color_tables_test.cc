/*
 * Checks colour primaries lookups, transfer curves, luma weights and RGB conversion matrices
 * against values and formulas written out here, so the library is not measured against itself. The
 * primaries table drives the lookup tests and also supplies the codes for several matrix tests.
 * For the curves, double-precision ref functions are paired with codes, sampling ranges and
 * tolerances in one table, and a helper sweeps each pair against the library's float functions.
 * Other tests check properties instead of values: round trips, monotonic order, symmetry,
 * clamping, aliasing of outputs, and what is left in an output after a refusal. The tests share
 * constants and helpers but no mutable state, so their order does not matter.
 */
#include "color/color_tables.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>

#include "oxel/oxel.h"

namespace {

using oxel::oxelMatrix3x3;

// NaN compares false with everything, so a lookup that rejects a row on "difference greater than
// tolerance" would accept it. The tests feed it in to show that it matches nothing.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Published chromaticities (ITU-T H.273 table 2), written out independently
// of the library's table.
struct PublishedPrimaries {
  uint16_t code;
  const char* name;
  // Ordered as x, y pairs for red, green, blue and white, so index 2 is green x and index 7 is
  // white y. The tolerance test below relies on these positions.
  float values[8];
};
// Row 0 must stay BT.709: the unknown-code and tolerance tests use it by index as the fallback and
// as the base to modify.
const PublishedPrimaries kPublishedPrimaries[] = {
    {1, "BT.709", {0.640f, 0.330f, 0.300f, 0.600f, 0.150f, 0.060f, 0.3127f, 0.3290f}},
    {4, "BT.470-6 System M", {0.67f, 0.33f, 0.21f, 0.71f, 0.14f, 0.08f, 0.310f, 0.316f}},
    {5, "BT.470-6 System BG", {0.64f, 0.33f, 0.29f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f}},
    {6, "BT.601", {0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, 0.3127f, 0.3290f}},
    {7, "SMPTE 240M", {0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, 0.3127f, 0.3290f}},
    {8, "Generic film", {0.681f, 0.319f, 0.243f, 0.692f, 0.145f, 0.049f, 0.310f, 0.316f}},
    {9, "BT.2020", {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f}},
    {10, "XYZ", {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.3333f, 0.3333f}},
    {11, "SMPTE RP 431-2", {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f}},
    {12, "SMPTE EG 432-1 (DCI P3)",
     {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f}},
    {22, "EBU Tech. 3213-E", {0.630f, 0.340f, 0.295f, 0.605f, 0.155f, 0.077f, 0.3127f, 0.3290f}},
};

TEST(ColorPrimaries, GetValuesGivesThePublishedChromaticities) {
  for (const PublishedPrimaries& p : kPublishedPrimaries) {
    SCOPED_TRACE(p.name);
    float out[8];
    oxelColorPrimariesGetValues(p.code, out);
    // Exact equality on purpose: the library has to hold the same float values, not merely close
    // ones.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], p.values[i]) << "value " << i;
  }
}

TEST(ColorPrimaries, GetValuesOfAnUnknownCodeIsBT709) {
  // The codes cover the gaps 0, 2 and 3, both sides of the jump from 12 to 22, the first code
  // after 22, and the largest 8-bit and 16-bit values.
  for (uint16_t code : {0, 2, 3, 13, 21, 23, 255, 65535}) {
    SCOPED_TRACE(code);
    float out[8];
    oxelColorPrimariesGetValues(code, out);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], kPublishedPrimaries[0].values[i]);
  }
  oxelColorPrimariesGetValues(1, nullptr);  // no output, nothing written
}

TEST(ColorPrimaries, FindReturnsTheFirstMatchingRowAndItsName) {
  for (const PublishedPrimaries& p : kPublishedPrimaries) {
    SCOPED_TRACE(p.name);
    const char* name = nullptr;
    // Passing a row's own values back in makes this the inverse of GetValues, except where two
    // rows hold equal values.
    const uint16_t code = oxelColorPrimariesFind(p.values, &name);
    // SMPTE 240M repeats BT.601's values, and the earlier row wins.
    const uint16_t expectedCode = p.code == 7 ? 6 : p.code;
    EXPECT_EQ(code, expectedCode);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, p.code == 7 ? "BT.601" : p.name);
  }
}

// Each case changes one value of the BT.709 row. Green x 0.2995 is 0.0005 from 0.300 and still
// matches, while 0.3012 is 0.0012 away and does not. Green x 0.29 misses BT.709 by 0.01 but makes
// the set equal to System BG, so the search must go on past the first row.
TEST(ColorPrimaries, FindToleratesLessThanAThousandth) {
  const struct {
    const char* name;
    int index;
    float value;
    uint16_t expected;
    const char* expectedName;
  } cases[] = {
      {"green x 0.2995", 2, 0.2995f, 1, "BT.709"},
      {"green x 0.29 is System BG", 2, 0.29f, 5, "BT.470-6 System BG"},
      {"green x 0.3012", 2, 0.3012f, 0, nullptr},
      {"white y 0.3297", 7, 0.3297f, 1, "BT.709"},
      {"white y 0.3302", 7, 0.3302f, 0, nullptr},
      {"red x NaN", 0, kNaN, 0, nullptr},
      {"blue y infinite", 5, kInf, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    float values[8];
    memcpy(values, kPublishedPrimaries[0].values, sizeof(values));
    values[c.index] = c.value;
    // A non-null start value shows that a miss resets the name to null instead of leaving the
    // caller's old pointer in place.
    const char* name = "stale";
    EXPECT_EQ(oxelColorPrimariesFind(values, &name), c.expected);
    if (c.expectedName) {
      EXPECT_STREQ(name, c.expectedName);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    // The name output is optional, and leaving it out must not change the code that is returned.
    EXPECT_EQ(oxelColorPrimariesFind(values, nullptr), c.expected);
  }
}

// Null input is reported like a miss: code 0 and a name reset to null.
TEST(ColorPrimaries, FindWithoutInputMatchesNothing) {
  const char* name = "stale";
  EXPECT_EQ(oxelColorPrimariesFind(nullptr, &name), 0);
  EXPECT_EQ(name, nullptr);
}

// Only codes 4, 5 and 8 among these cases are plain power laws, with linear counting as gamma 1.0.
// Codes with a piecewise or other curve, such as 1, 13 and 16, are refused because a single
// exponent cannot describe them.
TEST(TransferCharacteristics, GetGammaOfThePowerLaws) {
  const struct {
    uint16_t code;
    oxelResult result;
    float gamma;
  } cases[] = {
      {4, OXEL_RESULT_OK, 2.2f},
      {5, OXEL_RESULT_OK, 2.8f},
      {8, OXEL_RESULT_OK, 1.0f},
      {0, OXEL_RESULT_INVALID_ARGUMENT, -7.0f},
      {1, OXEL_RESULT_INVALID_ARGUMENT, -7.0f},
      {2, OXEL_RESULT_INVALID_ARGUMENT, -7.0f},
      {13, OXEL_RESULT_INVALID_ARGUMENT, -7.0f},
      {16, OXEL_RESULT_INVALID_ARGUMENT, -7.0f},
      {260, OXEL_RESULT_INVALID_ARGUMENT, -7.0f},  // 4 in the low byte only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The value -7 is no expected gamma, so finding it afterwards proves that a refused call left
    // the output alone.
    float gamma = -7.0f;
    EXPECT_EQ(oxelTransferCharacteristicsGetGamma(c.code, &gamma), c.result);
    EXPECT_EQ(gamma, c.gamma);
  }
  EXPECT_EQ(oxelTransferCharacteristicsGetGamma(4, nullptr), OXEL_RESULT_INVALID_ARGUMENT);
}

// The match allows about a thousandth either way: 2.2005 and 2.1995 give code 4, but 2.2015 is
// 0.0015 off and gives 0. Zero, negative, NaN and infinite gammas must also end in 0, the no-match
// result.
TEST(TransferCharacteristics, FindByGamma) {
  const struct {
    float gamma;
    uint16_t expected;
  } cases[] = {
      {2.2f, 4},   {2.2005f, 4}, {2.1995f, 4}, {2.2015f, 0}, {2.5f, 0},  {1.0f, 8},
      {0.9995f, 8}, {1.0015f, 0}, {2.8f, 5},    {2.8008f, 5}, {2.7985f, 0}, {0.0f, 0},
      {-2.2f, 0},  {kNaN, 0},    {kInf, 0},    {-kInf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gamma);
    EXPECT_EQ(oxelTransferCharacteristicsFindByGamma(c.gamma), c.expected);
  }
}

TEST(TransferCharacteristics, TableHoldsTheDocumentedCodesAndNames) {
  const struct {
    int32_t code;
    const char* name;
  } expected[] = {
      {1, "BT.709"},
      {4, "BT.470-6 System M"},
      {5, "BT.470-6 System BG"},
      {6, "BT.601"},
      {7, "SMPTE 240M"},
      {8, "Linear"},
      {9, "100:1 Log"},
      {10, "100sqrt(10):1 Log"},
      {11, "IEC 61966-2-4"},
      {12, "BT.1361"},
      {13, "sRGB"},
      {14, "10bit BT.2020"},
      {15, "12bit BT.2020"},
      {16, "SMPTE ST 2084 (PQ)"},
      {17, "SMPTE ST 428-1"},
      {18, "ARIB STD-B67 (HLG)"},
  };
  // This has to be an ASSERT: the loop below indexes both arrays with the library's size, so it
  // would read past the end of expected if the library's table were longer.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]),
            static_cast<size_t>(oxel::kTransferCharacteristicsTableSize));
  for (int i = 0; i < oxel::kTransferCharacteristicsTableSize; ++i) {
    // Comparing by index fixes the order of the rows as well as their content.
    EXPECT_EQ(oxel::oxelTransferCharacteristicsTable[i].code, expected[i].code);
    EXPECT_STREQ(oxel::oxelTransferCharacteristicsTable[i].name, expected[i].name);
  }
}

// Compares function pointers, not results: codes 6, 14 and 15 and the unknown codes must return
// the very functions that code 1 returns. Code 257 has 1 in its low byte and 19 is the first code
// after the table's last one.
TEST(TransferCharacteristics, CodesSharingBT709CurvesAndUnknownCodes) {
  const oxel::oxelTransferFunction to709 = oxel::oxelTransferToLinearFunction(1);
  const oxel::oxelTransferFunction from709 = oxel::oxelTransferFromLinearFunction(1);
  for (uint16_t code : {0, 2, 3, 6, 14, 15, 19, 20, 255, 257, 65535}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(oxel::oxelTransferToLinearFunction(code), to709);
    EXPECT_EQ(oxel::oxelTransferFromLinearFunction(code), from709);
  }
  // These codes need functions of their own in both directions; an equal pointer here would mean
  // that a code had dropped into the BT.709 fallback.
  for (uint16_t code : {4, 5, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18}) {
    SCOPED_TRACE(code);
    EXPECT_NE(oxel::oxelTransferToLinearFunction(code), to709);
    EXPECT_NE(oxel::oxelTransferFromLinearFunction(code), from709);
  }
}

// Reference curves in double precision with their published constants:
// ITU-R BT.709 / BT.601 / BT.2020, SMPTE 240M, IEC 61966-2-1 (sRGB),
// IEC 61966-2-4, ITU-R BT.1361, SMPTE ST 2084, SMPTE ST 428-1, ARIB STD-B67 and
// the logarithmic curves of ITU-T H.273. Linear 1.0 is 203 cd/m2 for PQ and
// for HLG shown on a 1000 cd/m2 display (system gamma 1.2).
double clampUnit(double x) { return std::min(std::max(x, 0.0), 1.0); }

// In the ref names, From takes linear light to the signal and To takes the signal back to light.
// Here light 0.01 lies on the linear segment and gives 0.045.
double refFromBT709(double l) {
  l = clampUnit(l);
  return l < 0.018 ? 4.5 * l : 1.099 * pow(l, 0.45) - 0.099;
}
// The switch point is the signal of the other direction's switch point, 4.5 * 0.018 = 0.081, so
// both functions change segment at the same place.
double refToBT709(double v) {
  v = clampUnit(v);
  return v < 0.081 ? v / 4.5 : pow((v + 0.099) / 1.099, 1.0 / 0.45);
}
double refFromGamma22(double l) { return pow(clampUnit(l), 1.0 / 2.2); }
double refToGamma22(double v) { return pow(clampUnit(v), 2.2); }
double refFromGamma28(double l) { return pow(clampUnit(l), 1.0 / 2.8); }
double refToGamma28(double v) { return pow(clampUnit(v), 2.8); }
// The linear segment ends at 4.0 * 0.0228 = 0.0912, which is why the inverse changes segment at
// 0.0913.
double refFrom240M(double l) {
  l = clampUnit(l);
  return l < 0.0228 ? 4.0 * l : 1.1115 * pow(l, 0.45) - 0.1115;
}
double refTo240M(double v) {
  v = clampUnit(v);
  return v < 0.0913 ? v / 4.0 : pow((v + 0.1115) / 1.1115, 1.0 / 0.45);
}
double refLinear(double x) { return clampUnit(x); }
// Two decades of light fill the signal range: light 0.1 gives 1 - 1/2 = 0.5. Light under 0.01,
// negatives included, returns 0 before log10 is reached, so the logarithm gets no zero or negative
// argument.
double refFromLog100(double l) { return l < 0.01 ? 0.0 : 1.0 + log10(std::min(l, 1.0)) / 2.0; }
// Signal 0 gives 0.01 here, whereas KnownPoints expects 0.005 from the library, so the comparison
// range for this curve starts just above 0.
double refToLog100(double v) { return pow(10.0, 2.0 * (clampUnit(v) - 1.0)); }
// The same shape over two and a half decades: the floor is sqrt(10) / 1000, about 0.00316, and
// light 0.1 gives 1 - 1/2.5 = 0.6.
double refFromLog316(double l) {
  return l < sqrt(10.0) / 1000.0 ? 0.0 : 1.0 + log10(std::min(l, 1.0)) / 2.5;
}
double refToLog316(double v) { return pow(10.0, 2.5 * (clampUnit(v) - 1.0)); }
// Not clamped at either end: values above 1 continue along the power curve, and negative ones
// mirror it. The sign is taken outside pow, which would return NaN for a negative base with a
// fractional exponent.
double refFromIEC61966(double l) {
  if (l >= 0.018) return 1.099 * pow(l, 0.45) - 0.099;
  if (l > -0.018) return 4.5 * l;
  return -1.099 * pow(-l, 0.45) + 0.099;
}
double refToIEC61966(double v) {
  if (v >= 0.081) return pow((v + 0.099) / 1.099, 1.0 / 0.45);
  if (v > -0.081) return v / 4.5;
  return -pow((0.099 - v) / 1.099, 1.0 / 0.45);
}
// Negative light uses the positive curve at a quarter of its size. At -0.25 the scaled value is 1,
// so the result is -(1.099 - 0.099) / 4 = -0.25, which is also the floor for anything lower.
double refFromBT1361(double l) {
  if (l >= 0.018) return 1.099 * pow(std::min(l, 1.0), 0.45) - 0.099;
  if (l >= -0.0045) return 4.5 * l;
  return -(1.099 * pow(-4.0 * std::max(l, -0.25), 0.45) - 0.099) / 4.0;
}
// The lower switch point is 4.5 * -0.0045 = -0.02025. Clamping to -0.25 comes first, so lower
// signals all decode to -0.25.
double refToBT1361(double v) {
  v = std::max(v, -0.25);
  if (v >= 0.081) return pow((std::min(v, 1.0) + 0.099) / 1.099, 1.0 / 0.45);
  if (v >= -0.02025) return v / 4.5;
  return -pow((0.099 - 4.0 * v) / 1.099, 1.0 / 0.45) / 4.0;
}
// The two segments meet at 12.92 * 0.0031308, about 0.04045, the switch point used by the inverse.
double refFromSRGB(double l) {
  l = clampUnit(l);
  return l <= 0.0031308 ? 12.92 * l : 1.055 * pow(l, 1.0 / 2.4) - 0.055;
}
double refToSRGB(double v) {
  v = clampUnit(v);
  return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);
}
const double kPQm1 = 2610.0 / 16384.0;
const double kPQm2 = 2523.0 / 4096.0 * 128.0;
// This constant equals kPQc3 - kPQc2 + 1. That makes the fraction in refFromPQ exactly (c1 + c2) /
// (1 + c3) = 1 at peak light, so 10000 cd/m2 encodes to signal 1.
const double kPQc1 = 3424.0 / 4096.0;
const double kPQc2 = 2413.0 / 4096.0 * 32.0;
const double kPQc3 = 2392.0 / 4096.0 * 32.0;
// Linear 1.0 becomes 203 / 10000 = 0.0203 of the peak and encodes to about 0.5807. At black the
// formula leaves about 7e-7 rather than 0, far inside the tolerance used for this curve.
double refFromPQ(double l) {
  const double y = clampUnit(l * 203.0 / 10000.0);
  const double p = pow(y, kPQm1);
  return pow((kPQc1 + kPQc2 * p) / (1.0 + kPQc3 * p), kPQm2);
}
// Near black p falls below c1, and without the max the fractional power would get a negative base
// and return NaN. Clamping v to 1 keeps p at most 1, so the denominator stays at or above c2 - c3,
// about 0.164.
double refToPQ(double v) {
  const double p = pow(clampUnit(v), 1.0 / kPQm2);
  return pow(std::max(p - kPQc1, 0.0) / (kPQc2 - kPQc3 * p), 1.0 / kPQm1) * 10000.0 / 203.0;
}
// Light 1.0 does not reach signal 1: the scale 48 / 52.37 leaves headroom, and signal 1 decodes to
// about 1.091. Negative input is cut to 0, but there is no upper limit.
double refFromST428(double l) { return pow(std::max(l, 0.0) * 48.0 / 52.37, 1.0 / 2.6); }
double refToST428(double v) { return pow(std::max(v, 0.0), 2.6) * 52.37 / 48.0; }
const double kHLGa = 0.17883277;
const double kHLGb = 1.0 - 4.0 * kHLGa;
// Together b and c join the two HLG segments: at e = 1/12 the logarithmic part is a * log(4a) + c
// = 0.5, the same as sqrt(3 / 12).
const double kHLGc = 0.5 - kHLGa * log(4.0 * kHLGa);
double refFromHLG(double l) {
  // Display light is scaled to the 1000 cd/m2 peak and the system gamma is undone before the OETF.
  // Linear 1.0 gives 0.203, then e of about 0.265, then a signal of about 0.750.
  const double e = pow(clampUnit(l * 203.0 / 1000.0), 1.0 / 1.2);
  return e <= 1.0 / 12.0 ? sqrt(3.0 * e) : kHLGa * log(12.0 * e - kHLGb) + kHLGc;
}
// Reverses those steps, so signal 1 gives e = 1 and 1000 / 203, about 4.93. There is no upper
// clamp, and signals above 1 go on along the exponential.
double refToHLG(double v) {
  v = std::max(v, 0.0);
  const double e = v <= 0.5 ? v * v / 3.0 : (exp((v - kHLGc) / kHLGa) + kHLGb) / 12.0;
  return pow(e, 1.2) * 1000.0 / 203.0;
}
// The HLG OETF on scene light, as constant-luminance coding uses it.
double refFromHLGScene(double l) {
  const double e = clampUnit(l);
  return e <= 1.0 / 12.0 ? sqrt(3.0 * e) : kHLGa * log(12.0 * e - kHLGb) + kHLGc;
}
// Scene light runs from 0 to 1, so unlike refToHLG this clamps the signal at both ends and applies
// neither the system gamma nor the display scale.
double refToHLGScene(double v) {
  v = clampUnit(v);
  return v <= 0.5 ? v * v / 3.0 : (exp((v - kHLGc) / kHLGa) + kHLGb) / 12.0;
}

// Ties a transfer code to its formulas in both directions and to the ranges where library and
// formula are expected to agree.
struct ReferenceCurve {
  uint16_t code;
  double (*toLinear)(double);
  double (*fromLinear)(double);
  // Compared over [low, high] of each domain: the non-linear signal for
  // toLinear, linear light for fromLinear.
  double signalLow, signalHigh, linearLow, linearHigh;
  // Relative to max(1, |reference|); the published and the library's
  // constants of the BT.709 family differ in the fourth decimal.
  double tolerance;
};
const ReferenceCurve kReferenceCurves[] = {
    {1, refToBT709, refFromBT709, -0.5, 2.0, -0.5, 2.0, 5e-4},
    {4, refToGamma22, refFromGamma22, -0.5, 2.0, -0.5, 2.0, 1e-5},
    {5, refToGamma28, refFromGamma28, -0.5, 2.0, -0.5, 2.0, 1e-5},
    {6, refToBT709, refFromBT709, -0.5, 2.0, -0.5, 2.0, 5e-4},
    {7, refTo240M, refFrom240M, -0.5, 2.0, -0.5, 2.0, 5e-4},
    {8, refLinear, refLinear, -0.5, 2.0, -0.5, 2.0, 0.0},
    {9, refToLog100, refFromLog100, 0.001, 2.0, -0.5, 2.0, 1e-5},
    {10, refToLog316, refFromLog316, 0.001, 2.0, -0.5, 2.0, 1e-5},
    {11, refToIEC61966, refFromIEC61966, -1.0, 1.5, -1.0, 1.5, 5e-4},
    {12, refToBT1361, refFromBT1361, 0.0, 2.0, 0.0, 2.0, 5e-4},
    {13, refToSRGB, refFromSRGB, -0.5, 2.0, -0.5, 2.0, 1e-4},
    {14, refToBT709, refFromBT709, -0.5, 2.0, -0.5, 2.0, 5e-4},
    {15, refToBT709, refFromBT709, -0.5, 2.0, -0.5, 2.0, 5e-4},
    {16, refToPQ, refFromPQ, -0.5, 1.0, -0.5, 60.0, 1e-4},
    {17, refToST428, refFromST428, -0.5, 2.0, -0.5, 2.0, 1e-5},
    {18, refToHLG, refFromHLG, -0.5, 1.2, -0.5, 6.0, 1e-4},
};

// Samples f at 4097 evenly spaced points, both ends included, and compares it with ref. The
// allowed error grows with the expected value once that exceeds 1: for PQ at 49.3 a tolerance of
// 1e-4 permits about 0.005.
void expectCloseToReference(oxel::oxelTransferFunction f, double (*ref)(double), double low,
                            double high, double tolerance) {
  const int kSteps = 4096;
  for (int i = 0; i <= kSteps; ++i) {
    // Rounding to float comes before either function is called, so both get the same input.
    // Otherwise the input's rounding would count as curve error and break the zero-tolerance
    // linear case.
    const float x = static_cast<float>(low + (high - low) * i / kSteps);
    const double expected = ref(x);
    // The ASSERT leaves this helper at the first bad sample, giving one message per sweep instead
    // of thousands, while the calling test goes on with its next sweep.
    ASSERT_NEAR(f(x), expected, tolerance * std::max(1.0, fabs(expected))) << "at " << x;
  }
}

TEST(TransferCharacteristics, CurvesFollowTheirPublishedFormulas) {
  for (const ReferenceCurve& c : kReferenceCurves) {
    SCOPED_TRACE(c.code);
    expectCloseToReference(oxel::oxelTransferToLinearFunction(c.code), c.toLinear, c.signalLow,
                           c.signalHigh, c.tolerance);
    expectCloseToReference(oxel::oxelTransferFromLinearFunction(c.code), c.fromLinear,
                           c.linearLow, c.linearHigh, c.tolerance);
  }
}

TEST(TransferCharacteristics, SceneCurvesLeaveOutOnlyTheHLGSystemGamma) {
  expectCloseToReference(oxel::oxelTransferSceneToLinearFunction(18), refToHLGScene, -0.5, 1.2, 1e-5);
  expectCloseToReference(oxel::oxelTransferSceneFromLinearFunction(18), refFromHLGScene, -0.5, 1.5, 1e-5);
  for (const ReferenceCurve& c : kReferenceCurves) {
    // HLG is skipped because its table row holds the display formulas, which the scene functions
    // are not meant to follow.
    if (c.code == 18) continue;
    SCOPED_TRACE(c.code);
    expectCloseToReference(oxel::oxelTransferSceneToLinearFunction(c.code), c.toLinear, c.signalLow,
                           c.signalHigh, c.tolerance);
    expectCloseToReference(oxel::oxelTransferSceneFromLinearFunction(c.code), c.fromLinear,
                           c.linearLow, c.linearHigh, c.tolerance);
  }
}

TEST(TransferCharacteristics, BT1361NegativeValuesFollowTheQuarterScaledCurve) {
  // Away from the linear segment around 0, which these curves replace by the
  // power segment down to 0.
  const oxel::oxelTransferFunction to = oxel::oxelTransferToLinearFunction(12);
  const oxel::oxelTransferFunction from = oxel::oxelTransferFromLinearFunction(12);
  // The upper ends, -0.05 for the signal and -0.01 for light, stay clear of the linear segment,
  // which begins at -0.02025 and -0.0045. The lower ends pass -0.25 so that the floor is checked
  // too.
  expectCloseToReference(to, refToBT1361, -0.5, -0.05, 5e-4);
  expectCloseToReference(from, refFromBT1361, -1.0, -0.01, 5e-4);
}

// Transfer codes that have curves of their own, plus one unknown code.
const uint16_t kCurveCodes[] = {1, 4, 5, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 2};

// Goes from signal to light and back, not the other way round, because encoding is not reversible
// everywhere: the 100:1 log curve sends all light up to 0.01 to signal 0. Signal 0 itself
// survives, as it decodes to 0.005 and that encodes to 0 again.
TEST(TransferCharacteristics, FromLinearUndoesToLinear) {
  for (uint16_t code : kCurveCodes) {
    SCOPED_TRACE(code);
    const oxel::oxelTransferFunction to = oxel::oxelTransferToLinearFunction(code);
    const oxel::oxelTransferFunction from = oxel::oxelTransferFromLinearFunction(code);
    for (int i = 0; i <= 1024; ++i) {
      // Dividing by a power of two is exact in float, so the sampled signals carry no rounding of
      // their own.
      const float x = i / 1024.0f;
      ASSERT_NEAR(from(to(x)), x, 2e-5f) << "at " << x;
    }
  }
}

TEST(TransferCharacteristics, CurvesNeverDecrease) {
  for (uint16_t code : kCurveCodes) {
    SCOPED_TRACE(code);
    const oxel::oxelTransferFunction to = oxel::oxelTransferToLinearFunction(code);
    const oxel::oxelTransferFunction from = oxel::oxelTransferFromLinearFunction(code);
    // Light at full signal differs by curve, from 1.0 for BT.709 to about 49.3 for PQ. Scaling the
    // encoder's input by it makes the sweep cover the encoder's whole signal range.
    const float linearMax = to(1.0f);
    float previousLinear = to(0.0f);
    float previousSignal = from(0.0f);
    const int kSteps = 8192;
    for (int i = 1; i <= kSteps; ++i) {
      const float x = static_cast<float>(i) / kSteps;
      const float linear = to(x);
      // Equal neighbours are accepted because clamped stretches are flat. A NaN result fails,
      // since it compares false.
      ASSERT_GE(linear, previousLinear) << "toLinear at " << x;
      previousLinear = linear;
      const float signal = from(x * linearMax);
      ASSERT_GE(signal, previousSignal) << "fromLinear at " << x * linearMax;
      previousSignal = signal;
    }
  }
}

TEST(TransferCharacteristics, KnownPoints) {
  // Zero-tolerance rows are mostly clamps and end points. The IEC 61966-2-4 row is tighter than
  // the ref formula: with 1.099 and 0.099 signal 1.5 gives about 2.3009, which is outside 1e-4 of
  // 2.3004, so this row depends on the library's more precise constants.
  const struct {
    const char* name;
    uint16_t code;
    bool toLinear;
    float x;
    float expected;
    float tolerance;
  } cases[] = {
      {"BT.709 black", 1, true, 0.0f, 0.0f, 0.0f},
      {"BT.709 white", 1, true, 1.0f, 1.0f, 0.0f},
      {"BT.709 above white", 1, true, 2.0f, 1.0f, 0.0f},
      {"BT.709 below black", 1, true, -0.5f, 0.0f, 0.0f},
      {"BT.709 linear segment", 1, true, 0.045f, 0.01f, 1e-7f},
      {"BT.709 encode above white", 1, false, 3.0f, 1.0f, 0.0f},
      {"BT.709 encode linear segment", 1, false, 0.01f, 0.045f, 1e-7f},
      {"sRGB 0.001", 13, false, 0.001f, 0.01292f, 1e-7f},
      {"sRGB mid grey", 13, true, 0.5f, 0.21404114f, 1e-5f},
      {"sRGB above white", 13, true, 1.5f, 1.0f, 0.0f},
      {"gamma 2.2 above white", 4, true, 3.0f, 1.0f, 0.0f},
      {"gamma 2.2 below black", 4, false, -1.0f, 0.0f, 0.0f},
      {"linear below black", 8, true, -0.25f, 0.0f, 0.0f},
      {"linear above white", 8, false, 1.25f, 1.0f, 0.0f},
      {"log 100:1 black", 9, true, 0.0f, 0.005f, 0.0f},
      {"log 100:1 below black", 9, true, -1.0f, 0.005f, 0.0f},
      {"log 100:1 floor", 9, false, 0.01f, 0.0f, 0.0f},
      {"log 100:1 one decade", 9, false, 0.1f, 0.5f, 1e-6f},
      {"log 100:1 above white", 9, true, 2.0f, 1.0f, 0.0f},
      {"log 100sqrt10:1 black", 10, true, 0.0f, 0.0015811388f, 0.0f},
      {"log 100sqrt10:1 floor", 10, false, 0.0031622776f, 0.0f, 0.0f},
      {"log 100sqrt10:1 one decade", 10, false, 0.1f, 0.6f, 1e-6f},
      {"IEC 61966-2-4 keeps values above white", 11, true, 1.5f, 2.3004f, 1e-4f},
      {"BT.1361 floor", 12, true, -0.5f, -0.25f, 0.0f},
      {"BT.1361 encode floor", 12, false, -1.0f, -0.25f, 0.0f},
      {"BT.1361 above white", 12, true, 1.5f, 1.0f, 0.0f},
      {"PQ signal 1 is 10000 cd/m2", 16, true, 1.0f, 10000.0f / 203.0f, 1e-3f},
      {"PQ 10000 cd/m2 is signal 1", 16, false, 10000.0f / 203.0f, 1.0f, 1e-5f},
      {"PQ 203 cd/m2 reference white", 16, false, 1.0f, 0.5806889f, 1e-5f},
      {"PQ above peak", 16, false, 100.0f, 1.0f, 1e-5f},
      {"PQ black", 16, true, 0.0f, 0.0f, 0.0f},
      {"PQ below black", 16, true, -1.0f, 0.0f, 0.0f},
      {"PQ encode below black", 16, false, -1.0f, 0.0f, 0.0f},
      {"HLG signal 1 is 1000 cd/m2", 18, true, 1.0f, 1000.0f / 203.0f, 1e-4f},
      {"HLG 1000 cd/m2 is signal 1", 18, false, 1000.0f / 203.0f, 1.0f, 1e-5f},
      {"HLG 203 cd/m2 reference white", 18, false, 1.0f, 0.7498774f, 1e-5f},
      {"HLG below black", 18, true, -0.5f, 0.0f, 0.0f},
      {"HLG encode below black", 18, false, -0.5f, 0.0f, 0.0f},
      {"ST 428 white", 17, true, 1.0f, 52.37f / 48.0f, 1e-5f},
      {"ST 428 below black", 17, false, -1.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const oxel::oxelTransferFunction f = c.toLinear ? oxel::oxelTransferToLinearFunction(c.code)
                                                    : oxel::oxelTransferFromLinearFunction(c.code);
    // A tolerance of 0 asks for equality, which still accepts -0.0 where 0.0 is expected.
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(f(c.x), c.expected);
    } else {
      EXPECT_NEAR(f(c.x), c.expected, c.tolerance);
    }
  }
}

TEST(TransferCharacteristics, IEC61966IsOddAroundZero) {
  const oxel::oxelTransferFunction to = oxel::oxelTransferToLinearFunction(11);
  const oxel::oxelTransferFunction from = oxel::oxelTransferFromLinearFunction(11);
  // The values fall on both segments: 0.01 is linear in both directions, 0.05 is linear for
  // decoding (below 0.081) but on the power curve for encoding (above 0.018), and 1.5 lies above
  // white.
  for (float x : {0.01f, 0.05f, 0.2f, 0.5f, 1.0f, 1.5f}) {
    SCOPED_TRACE(x);
    // Exact equality holds only if the negative side does the same arithmetic on the magnitude and
    // then flips the sign.
    EXPECT_EQ(to(-x), -to(x));
    EXPECT_EQ(from(-x), -from(x));
  }
}

// Builds an image that carries colour codes but no pixels. The memset gives the remaining fields a
// defined value of zero, so the coefficient calculation cannot depend on leftover stack contents.
oxelImage imageWith(uint16_t matrixCoefficients, uint16_t colorPrimaries) {
  oxelImage image;
  memset(&image, 0, sizeof(image));
  image.matrixCoefficients = matrixCoefficients;
  image.colorPrimaries = colorPrimaries;
  image.transferCharacteristics = 2;
  return image;
}

TEST(LumaCoefficients, FromTheMatrixCoefficientsTable) {
  const struct {
    uint16_t matrixCoefficients;
    float kr, kg, kb;
  } cases[] = {
      {1, 0.2126f, 0.7152f, 0.0722f},  {4, 0.3f, 0.59f, 0.11f},
      {5, 0.299f, 0.587f, 0.114f},     {6, 0.299f, 0.587f, 0.114f},
      {7, 0.212f, 0.701f, 0.087f},     {9, 0.2627f, 0.678f, 0.0593f},
      // BT.2020 constant luminance weighs linear light with the same values.
      {10, 0.2627f, 0.678f, 0.0593f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.matrixCoefficients);
    // The primaries must not matter outside codes 12 and 13.
    for (uint16_t primaries : {1, 9, 10}) {
      const oxelImage image = imageWith(c.matrixCoefficients, primaries);
      float kr = -1, kg = -1, kb = -1;
      oxel::oxelCalcYUVCoefficients(&image, &kr, &kg, &kb);
      // Red and blue must be the exact table floats. Green is allowed a few float steps, because
      // taking it as 1 - kr - kb can land just beside the listed decimal.
      EXPECT_EQ(kr, c.kr);
      EXPECT_EQ(kb, c.kb);
      EXPECT_FLOAT_EQ(kg, c.kg);
    }
  }
}

TEST(LumaCoefficients, CodesWithoutCoefficientsUseBT601) {
  for (uint16_t code : {0, 2, 3, 8, 11, 14, 15, 16, 17, 18, 255, 257, 65535}) {
    SCOPED_TRACE(code);
    // Primaries 9 would give red about 0.2627 if a code were wrongly derived from the primaries,
    // so the expected 0.299 also shows that they are ignored. Code 257 would select BT.709 if only
    // its low byte were read.
    const oxelImage image = imageWith(code, 9);
    float kr = -1, kg = -1, kb = -1;
    oxel::oxelCalcYUVCoefficients(&image, &kr, &kg, &kb);
    EXPECT_EQ(kr, 0.299f);
    // Evaluated in float, 1 - 0.299 - 0.114 gives 0.58699995, one step below 0.587f.
    EXPECT_EQ(kg, 0.58699995f);
    EXPECT_EQ(kb, 0.114f);
  }
}

// Code 2 has no primaries row, so it must yield the BT.709 weights. For XYZ the red and blue
// points have y = 0 and add no luminance, which is why both weights must be exactly 0 and green
// becomes 1.
TEST(LumaCoefficients, DerivedFromPrimaries) {
  // The published coefficients of these standards are the chromaticity-
  // derived values, rounded; XYZ puts all luminance on green.
  const struct {
    uint16_t colorPrimaries;
    float kr, kb, tolerance;
  } cases[] = {
      {1, 0.2126f, 0.0722f, 1e-4f},  {2, 0.2126f, 0.0722f, 1e-4f},
      {9, 0.2627f, 0.0593f, 1e-4f},  {7, 0.212f, 0.087f, 1e-3f},
      {12, 0.2290f, 0.0793f, 1e-4f}, {10, 0.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colorPrimaries);
    float kr = -1, kg = -1, kb = -1;
    oxel::oxelLumaCoefficientsFromPrimaries(c.colorPrimaries, &kr, &kg, &kb);
    EXPECT_NEAR(kr, c.kr, c.tolerance);
    EXPECT_NEAR(kb, c.kb, c.tolerance);
    EXPECT_EQ(kg, 1.0f - kr - kb);

    // Non-constant (12) and constant (13) luminance share the derivation.
    for (uint16_t matrixCoefficients : {12, 13}) {
      // The route through an image must give bit-identical results to the direct call, for both
      // matrix codes.
      const oxelImage image = imageWith(matrixCoefficients, c.colorPrimaries);
      float ikr = -1, ikg = -1, ikb = -1;
      oxel::oxelCalcYUVCoefficients(&image, &ikr, &ikg, &ikb);
      EXPECT_EQ(ikr, kr) << "matrix " << matrixCoefficients;
      EXPECT_EQ(ikg, kg) << "matrix " << matrixCoefficients;
      EXPECT_EQ(ikb, kb) << "matrix " << matrixCoefficients;
    }
  }
}

// Elements are in row order. EXPECT rather than ASSERT lets one run report all nine differences.
void expectMatrixNear(const oxelMatrix3x3& actual, const double (&expected)[9],
                      double tolerance) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(actual.m[i], expected[i], tolerance) << "element " << i;
}

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(PrimariesConversion, InverseOfAnIntegerMatrix) {
  // The determinant is 1 * (0 - 24) - 2 * (0 - 20) + 3 * (0 - 5) = 1, so the inverse consists of
  // whole numbers and can be compared with no tolerance.
  const oxelMatrix3x3 m = {{1, 2, 3, 0, 1, 4, 5, 6, 0}};  // determinant 1
  oxelMatrix3x3 inverse;
  ASSERT_TRUE(oxel::oxelMatrix3x3Inverse(&m, &inverse));
  expectMatrixNear(inverse, {-24, 18, 5, 20, -15, -4, -5, 4, 1}, 0.0);

  oxelMatrix3x3 product;
  oxel::oxelMatrix3x3Multiply(&m, &inverse, &product);
  expectMatrixNear(product, kIdentity, 0.0);

  // Input and output may be the same object, so the inverse must be worked out before anything is
  // overwritten.
  oxelMatrix3x3 inPlace = m;
  ASSERT_TRUE(oxel::oxelMatrix3x3Inverse(&inPlace, &inPlace));
  expectMatrixNear(inPlace, {-24, 18, 5, 20, -15, -4, -5, 4, 1}, 0.0);
}

// The limit on the determinant lies between 1e-15, refused, and 1e-9, accepted; the diagonals 1e-5
// and 1e-3 cubed give these two. NaN needs its own case because a plain "smaller than the limit"
// test is false for it.
TEST(PrimariesConversion, InverseRefusesSingularMatrices) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    oxelMatrix3x3 m;
    bool invertible;
  } cases[] = {
      {"dependent rows", {{1, 2, 3, 2, 4, 6, 1, 1, 1}}, false},
      {"zero", {{0, 0, 0, 0, 0, 0, 0, 0, 0}}, false},
      {"determinant 1e-15", {{1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-5}}, false},
      {"determinant 1e-9", {{1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e-3}}, true},
      {"NaN", {{nan, 0, 0, 0, 1, 0, 0, 0, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxelMatrix3x3 out = {{42, 42, 42, 42, 42, 42, 42, 42, 42}};
    EXPECT_EQ(oxel::oxelMatrix3x3Inverse(&c.m, &out), c.invertible);
    if (c.invertible) {
      oxelMatrix3x3 product;
      oxel::oxelMatrix3x3Multiply(&c.m, &out, &product);
      expectMatrixNear(product, kIdentity, 1e-12);
    } else {
      // The 42s show that a refused inversion writes nothing to the output.
      for (double v : out.m) EXPECT_EQ(v, 42.0);
    }
  }
}

// The first row of a times b is 1*2 + 2*1 + 3*0 = 4, 2*1 = 2 and 3*3 = 9. Using the output as the
// left and then as the right operand catches a multiply that reads elements it has already
// replaced.
TEST(PrimariesConversion, MultiplyAndApply) {
  const oxelMatrix3x3 a = {{1, 2, 3, 0, 1, 4, 5, 6, 0}};
  const oxelMatrix3x3 b = {{2, 0, 0, 1, 1, 0, 0, 0, 3}};
  oxelMatrix3x3 product = a;
  oxel::oxelMatrix3x3Multiply(&product, &b, &product);  // out aliases a
  expectMatrixNear(product, {4, 2, 9, 1, 1, 12, 16, 6, 0}, 0.0);
  product = b;
  oxel::oxelMatrix3x3Multiply(&a, &product, &product);  // out aliases b
  expectMatrixNear(product, {4, 2, 9, 1, 1, 12, 16, 6, 0}, 0.0);

  float rgb[3] = {1.0f, 0.5f, 0.25f};
  // Works in place, treating rgb as a column: the first result is 1*1 + 2*0.5 + 3*0.25 = 2.75. The
  // last is 8.0, so results are not clamped to 1. The inputs are binary fractions, which makes
  // exact comparison possible.
  oxel::oxelMatrix3x3ApplyRGB(rgb, &a);
  EXPECT_EQ(rgb[0], 2.75f);
  EXPECT_EQ(rgb[1], 1.5f);
  EXPECT_EQ(rgb[2], 8.0f);
}

// D50 white in XYZ: the Bradford cone response of D50 taken back to XYZ.
const double kD50White[3] = {0.96422, 1.0, 0.82521};

TEST(PrimariesConversion, BT709ToXYZD50IsTheKnownBradfordMatrix) {
  // The sRGB to XYZ (D50, Bradford) matrix as published by the ICC and others.
  oxelMatrix3x3 m;
  ASSERT_TRUE(oxel::oxelRGBToXYZD50(1, &m));
  expectMatrixNear(m,
                   {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786, 0.0606169, 0.0139322,
                    0.0971045, 0.7141733},
                   5e-4);
}

TEST(PrimariesConversion, EveryTableWhiteMapsToD50) {
  for (const PublishedPrimaries& p : kPublishedPrimaries) {
    SCOPED_TRACE(p.name);
    oxelMatrix3x3 toXYZ;
    ASSERT_TRUE(oxel::oxelRGBToXYZD50(p.code, &toXYZ));
    // RGB white is (1, 1, 1), so each result is the sum of a matrix row. After adaptation that sum
    // must be D50, whatever white the primaries have.
    float white[3] = {1.0f, 1.0f, 1.0f};
    oxel::oxelMatrix3x3ApplyRGB(white, &toXYZ);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(white[i], kD50White[i], 1e-4) << "component " << i;

    oxelMatrix3x3 fromXYZ;
    ASSERT_TRUE(oxel::oxelXYZD50ToRGB(p.code, &fromXYZ));
    oxelMatrix3x3 product;
    // The right-hand matrix acts first, so this goes from RGB to XYZ and back to RGB.
    oxel::oxelMatrix3x3Multiply(&fromXYZ, &toXYZ, &product);
    expectMatrixNear(product, kIdentity, 1e-12);
  }
}

TEST(PrimariesConversion, XYZPrimariesAreOnlyAdaptedToD50) {
  // Code 10's primaries are XYZ itself, so the matrix is the chromatic
  // adaptation from its (near equal-energy) white to D50 times the white's
  // scaling: in Bradford cone space that adaptation must be a pure scaling.
  const oxelMatrix3x3 bradford = {
      {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296}};
  oxelMatrix3x3 bradfordInverse;
  ASSERT_TRUE(oxel::oxelMatrix3x3Inverse(&bradford, &bradfordInverse));
  // Float literals keep the same rounding as the chromaticities in the table. The double 0.3333
  // can differ from them by up to about 1.5e-8, while the check below allows only 1e-9.
  const double wX = 0.3333f, wY = 0.3333f;
  // Undoes the scaling from RGB to the white's XYZ, which is (wX / wY, 1, wZ / wY) with wZ = 1 -
  // wX - wY. What remains of m is the adaptation alone.
  const oxelMatrix3x3 unscale = {{wY / wX, 0, 0, 0, 1, 0, 0, 0, wY / (1 - wX - wY)}};

  oxelMatrix3x3 m;
  ASSERT_TRUE(oxel::oxelRGBToXYZD50(10, &m));
  oxelMatrix3x3 cone;
  oxel::oxelMatrix3x3Multiply(&m, &unscale, &cone);
  // Wraps the adaptation as bradford * A * inverse, which expresses it in cone space. Both calls
  // write over one of their own operands, as MultiplyAndApply shows to be allowed.
  oxel::oxelMatrix3x3Multiply(&bradford, &cone, &cone);
  oxel::oxelMatrix3x3Multiply(&cone, &bradfordInverse, &cone);
  for (int i = 0; i < 9; ++i) {
    // Multiples of 4 are the diagonal elements 0, 4 and 8; the others must vanish if the cones are
    // scaled independently.
    if (i % 4 != 0) {
      EXPECT_NEAR(cone.m[i], 0.0, 1e-9) << "element " << i;
    }
  }
  // Not the identity: the white really moved.
  EXPECT_GT(fabs(cone.m[8] - 1.0), 0.1);
}

TEST(PrimariesConversion, SamePrimariesGiveTheIdentity) {
  for (const PublishedPrimaries& p : kPublishedPrimaries) {
    SCOPED_TRACE(p.name);
    oxelMatrix3x3 m;
    ASSERT_TRUE(oxel::oxelPrimariesConversionMatrix(p.code, p.code, &m));
    expectMatrixNear(m, kIdentity, 1e-12);
  }
}

TEST(PrimariesConversion, BT709ToBT2020) {
  oxelMatrix3x3 m;
  ASSERT_TRUE(oxel::oxelPrimariesConversionMatrix(1, 9, &m));
  // ITU-R BT.2087, rounded to four decimals.
  expectMatrixNear(m, {0.6274, 0.3293, 0.0433, 0.0691, 0.9195, 0.0114, 0.0164, 0.0880, 0.8956},
                   1e-4);
  for (int row = 0; row < 3; ++row) {
    // A row sum is the output for white, checked here in double precision, for example 0.6274 +
    // 0.3293 + 0.0433 = 1. The float path through ApplyRGB follows with a wider tolerance.
    EXPECT_NEAR(m.m[row * 3] + m.m[row * 3 + 1] + m.m[row * 3 + 2], 1.0, 1e-12) << "row " << row;
  }
  float white[3] = {1.0f, 1.0f, 1.0f};
  oxel::oxelMatrix3x3ApplyRGB(white, &m);
  for (float v : white) EXPECT_NEAR(v, 1.0f, 1e-6f);

  oxelMatrix3x3 back;
  ASSERT_TRUE(oxel::oxelPrimariesConversionMatrix(9, 1, &back));
  oxelMatrix3x3 product;
  // Applies m first and then back, so BT.709 colours must return unchanged.
  oxel::oxelMatrix3x3Multiply(&back, &m, &product);
  expectMatrixNear(product, kIdentity, 1e-12);
}

TEST(PrimariesConversion, DifferentWhitesMapWhiteToWhite) {
  // P3-DCI (white 0.314, 0.351) and BT.709 (D65) differ in white: both whites
  // go to D50 and back, so RGB white still maps to RGB white.
  oxelMatrix3x3 m;
  ASSERT_TRUE(oxel::oxelPrimariesConversionMatrix(11, 1, &m));
  float white[3] = {1.0f, 1.0f, 1.0f};
  oxel::oxelMatrix3x3ApplyRGB(white, &m);
  // Equal channels mean that the result is still neutral. Without adaptation between the two
  // whites, white would come out tinted.
  for (float v : white) EXPECT_NEAR(v, 1.0f, 1e-6f);
}

TEST(PrimariesConversion, UnknownCodesActAsBT709) {
  oxelMatrix3x3 known;
  oxelMatrix3x3 unknown;
  ASSERT_TRUE(oxel::oxelPrimariesConversionMatrix(1, 9, &known));
  ASSERT_TRUE(oxel::oxelPrimariesConversionMatrix(2, 9, &unknown));
  // Exact equality is right here because an unknown code should feed the same chromaticities
  // through the same arithmetic.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(unknown.m[i], known.m[i]);
  // The unknown code as source with BT.709 as target is a conversion between equal primaries, so
  // the identity is expected up to rounding.
  ASSERT_TRUE(oxel::oxelPrimariesConversionMatrix(0, 1, &unknown));
  expectMatrixNear(unknown, kIdentity, 1e-12);
}

}  // namespace
