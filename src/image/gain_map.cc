/*
 * Creates, destroys and checks gain maps, the metadata records that an image may carry along with
 * a gain map image. A new map starts with neutral metadata that passes the validator as it stands,
 * and without an image. The validator only reads the record and stops at the first violated rule,
 * reporting it through diag. Destroying a map also destroys the image attached to it.
 */
#include "image/gain_map.h"

#include <string.h>

#include "core/diag.h"
#include "oxel/oxel.h"

namespace oxel {

oxelResult oxelGainMapValidateMetadata(const oxelGainMap* gainMap, oxelDiagnostics* diag) {
  for (int c = 0; c < 3; ++c) {
    const oxelSignedFraction& min = gainMap->gainMapMin[c];
    const oxelSignedFraction& max = gainMap->gainMapMax[c];
    // Zero denominators are refused before the comparison below. The denominators are unsigned, so
    // non-zero means positive and cross-multiplying keeps the direction of the inequality: min 1/2
    // and max 1/3 give 1*2 < 1*3 and are refused.
    if (min.d == 0 || max.d == 0 || gainMap->gainMapGamma[c].d == 0 || gainMap->baseOffset[c].d == 0 ||
        gainMap->alternateOffset[c].d == 0) {
      return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "Per-channel denominator is 0 in gain map metadata");
    }
    // |int32| x uint32 stays below 2^63, so the cross products are exact.
    if (int64_t{max.n} * int64_t{min.d} < int64_t{min.n} * int64_t{max.d}) {
      return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                  "Per-channel max is less than per-channel min in gain map metadata");
    }
    if (gainMap->gainMapGamma[c].n == 0) {
      return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "Per-channel gamma is 0 in gain map metadata");
    }
  }
  if (gainMap->baseHdrHeadroom.d == 0 || gainMap->alternateHdrHeadroom.d == 0) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "Headroom denominator is 0 in gain map metadata");
  }
  if (gainMap->useBaseColorSpace != 0 && gainMap->useBaseColorSpace != 1) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "useBaseColorSpace is %d in gain map metadata",
                gainMap->useBaseColorSpace);
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel

extern "C" {

OXEL_API oxelGainMap* oxelGainMapCreate(void) {
  auto* gainMap = static_cast<oxelGainMap*>(oxelAlloc(sizeof(oxelGainMap)));
  if (!gainMap) return nullptr;
  // Leaves image null and altICC empty, so a map can be destroyed right after creation.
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
  // The map owns its image; a caller that wants to keep it must detach it and null this field
  // first.
  if (gainMap->image) oxelImageDestroy(gainMap->image);
  oxelRWDataFree(&gainMap->altICC);
  oxelFree(gainMap);
}

}  // extern "C"
