#ifndef OXEL_PARSE_GRID_H
#define OXEL_PARSE_GRID_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

constexpr uint32_t OXEL_MIN_GRID_TILE_SIZE = 64;

// Layout of a 'grid' derived item; rows 0 means "not a grid".
struct oxelImageGrid {
  uint32_t rows;
  uint32_t columns;
  uint32_t outputWidth;
  uint32_t outputHeight;
};

// Parses a 'grid' item payload (stream context "Box[grid]") and checks the
// canvas against the size limits. Every failure is
// OXEL_RESULT_INVALID_IMAGE_GRID. The inputs are checked by the caller.
oxelResult oxelParseImageGridPayload(oxelImageGrid* grid, const uint8_t* raw, size_t rawLen,
                                     uint32_t imageSizeLimit, uint32_t imageDimensionLimit,
                                     oxelDiagnostics* diag);

// The MIAF rules on grid and tile sizes.
bool oxelGridDimensionsAreValid(oxelPixelFormat yuvFormat, uint32_t imageW, uint32_t imageH,
                                uint32_t tileW, uint32_t tileH, oxelDiagnostics* diag);

}  // namespace oxel

#endif
