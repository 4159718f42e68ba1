#ifndef OXEL_PARSE_FRAME_HEADER_H
#define OXEL_PARSE_FRAME_HEADER_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// How a coded AV1 frame is cut into tiles.
struct oxelTileLayout {
  uint32_t columns;  // 1..64
  uint32_t rows;     // 1..64
};

// Reads the tile layout of the first frame in sample (whole OBUs with size
// fields, as in AVIF items and samples) from the sequence header before it
// and the frame's uncompressed header, up to tile_info (AV1 section 5.9).
// False when it cannot tell: no sequence header before the frame, a frame
// that is neither a key frame nor intra-only, a shown existing frame, or
// bytes that end early or break a bound; layout is untouched then. Only a
// hint for choosing threads: nothing beyond the tile layout is checked.
bool oxelFirstFrameTileLayout(const oxelROData* sample, oxelTileLayout* layout);

}  // namespace oxel

#endif
