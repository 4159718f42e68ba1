#ifndef OXEL_GAINMAP_GAIN_MAP_H
#define OXEL_GAINMAP_GAIN_MAP_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Fractions as floats in single precision; a zero denominator gives 0
// (validated metadata has none).
inline float oxelSignedFractionToFloat(oxelSignedFraction f) {
  return f.d == 0 ? 0.0f : static_cast<float>(f.n) / static_cast<float>(f.d);
}
inline float oxelUnsignedFractionToFloat(oxelUnsignedFraction f) {
  return f.d == 0 ? 0.0f : static_cast<float>(f.n) / static_cast<float>(f.d);
}

// How far towards the alternate rendition a display of hdrHeadroom goes:
// 0 at the base's headroom, 1 (or -1 for an HDR base) at the alternate's.
float oxelGainMapWeight(float hdrHeadroom, const oxelGainMap* gainMap);

// oxelRGBImageApplyGainMap without clearing diag (null is accepted).
oxelResult oxelRGBImageApplyGainMapInternal(const oxelRGBImage* base, uint16_t baseCP, uint16_t baseTC,
                                            const oxelGainMap* gainMap, float hdrHeadroom, uint16_t outCP,
                                            uint16_t outTC, oxelRGBImage* out,
                                            oxelContentLightLevelInformationBox* clli, oxelDiagnostics* diag);

// The range of count values without up to 0.05 % outliers at each end that
// lie apart from the rest (beyond an empty histogram bin).
oxelResult oxelRobustRange(const float* values, uint32_t count, float* outMin, float* outMax);

// The primaries of the wider of two gamuts, in which gains are computed.
oxelResult oxelChooseGainMapPrimaries(uint16_t baseColorPrimaries, uint16_t altColorPrimaries,
                                      uint16_t* outPrimaries);

}  // namespace oxel

#endif
