#ifndef OXEL_COLOR_COLOR_TABLES_H
#define OXEL_COLOR_COLOR_TABLES_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Codes are stored as int32 but only their low 16 bits identify a row, as the
// CICP fields they are matched against are uint16.
struct ColorPrimariesEntry {
  int32_t code;
  const char* name;
  // red x, red y, green x, green y, blue x, blue y, white x, white y
  float primaries[8];
};

// Maps one sample; non-linear to linear light (1.0 = 203 cd/m2 for PQ and
// HLG, the reference white otherwise) or back.
typedef float (*oxelTransferFunction)(float);

struct TransferCharacteristicsEntry {
  int32_t code;
  const char* name;
  oxelTransferFunction toLinear;
  oxelTransferFunction fromLinear;
};

struct MatrixCoefficientsEntry {
  int32_t code;
  const char* name;
  float kr;
  float kb;
};

constexpr int kColorPrimariesTableSize = 11;
constexpr int kTransferCharacteristicsTableSize = 16;
constexpr int kMatrixCoefficientsTableSize = 6;

extern const ColorPrimariesEntry oxelColorPrimariesTable[kColorPrimariesTableSize];
extern const TransferCharacteristicsEntry
    oxelTransferCharacteristicsTable[kTransferCharacteristicsTableSize];
extern const MatrixCoefficientsEntry oxelMatrixCoefficientsTable[kMatrixCoefficientsTableSize];

// Row-major; applied to a column vector (out = m x in).
struct oxelMatrix3x3 {
  double m[9];
};

// The curves of a transfer characteristics code; BT.709's for a code the
// table does not know. Never null.
oxelTransferFunction oxelTransferToLinearFunction(uint16_t transferCharacteristics);
oxelTransferFunction oxelTransferFromLinearFunction(uint16_t transferCharacteristics);

// The curves constant-luminance coding forms and splits luma with: the
// curves above but for HLG, whose display curves add a system gamma that
// scene light does not have. Never null.
oxelTransferFunction oxelTransferSceneToLinearFunction(uint16_t transferCharacteristics);
oxelTransferFunction oxelTransferSceneFromLinearFunction(uint16_t transferCharacteristics);

// Luma coefficients for the image's matrixCoefficients (derived from its
// colorPrimaries for codes 12 and 13, BT.2020's for 10); BT.601's for codes
// without coefficients.
void oxelCalcYUVCoefficients(const oxelImage* image, float* kr, float* kg, float* kb);

// Chromaticity-derived luma coefficients (ITU-T H.273) of a primaries code.
void oxelLumaCoefficientsFromPrimaries(uint16_t colorPrimaries, float* kr, float* kg, float* kb);

// Linear RGB of the primaries to XYZ, adapted to D50 with Bradford. out is
// written only on success; false when the primaries are degenerate.
bool oxelRGBToXYZD50(uint16_t colorPrimaries, oxelMatrix3x3* out);
bool oxelXYZD50ToRGB(uint16_t colorPrimaries, oxelMatrix3x3* out);

// Linear RGB of one set of primaries to another, through XYZ D50. out is
// written only on success.
bool oxelPrimariesConversionMatrix(uint16_t srcColorPrimaries, uint16_t dstColorPrimaries,
                                   oxelMatrix3x3* out);

// False (out untouched) when |det| < 1e-12. in and out may be the same.
bool oxelMatrix3x3Inverse(const oxelMatrix3x3* in, oxelMatrix3x3* out);
// out = a x b; out may be a or b.
void oxelMatrix3x3Multiply(const oxelMatrix3x3* a, const oxelMatrix3x3* b, oxelMatrix3x3* out);
// rgb = m x rgb, in double precision.
void oxelMatrix3x3ApplyRGB(float rgb[3], const oxelMatrix3x3* m);

}  // namespace oxel

#endif
