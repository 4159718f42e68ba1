#include <string.h>

#include "oxel/oxel.h"

extern "C" {

OXEL_API oxelGainMap* oxelGainMapCreate(void) {
  auto* gainMap = static_cast<oxelGainMap*>(oxelAlloc(sizeof(oxelGainMap)));
  if (!gainMap) return nullptr;
  memset(gainMap, 0, sizeof(*gainMap));
  // Neutral metadata: zero gains and offsets, unit gamma; fractions get a
  // denominator of 1 so that none of them divides by zero.
  for (int c = 0; c < 3; ++c) {
    gainMap->gainMapMin[c] = {0, 1};
    gainMap->gainMapMax[c] = {0, 1};
    gainMap->gainMapGamma[c] = {1, 1};
    gainMap->baseOffset[c] = {0, 1};
    gainMap->alternateOffset[c] = {0, 1};
  }
  gainMap->baseHdrHeadroom = {0, 1};
  gainMap->alternateHdrHeadroom = {0, 1};
  gainMap->useBaseColorSpace = 1;
  // 2 is the CICP code for "unspecified".
  gainMap->altColorPrimaries = 2;
  gainMap->altTransferCharacteristics = 2;
  gainMap->altMatrixCoefficients = 2;
  gainMap->altYUVRange = OXEL_RANGE_FULL;
  return gainMap;
}

OXEL_API void oxelGainMapDestroy(oxelGainMap* gainMap) {
  if (gainMap->image) oxelImageDestroy(gainMap->image);
  oxelRWDataFree(&gainMap->altICC);
  oxelFree(gainMap);
}

}  // extern "C"
