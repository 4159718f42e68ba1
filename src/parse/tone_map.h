#ifndef OXEL_PARSE_TONE_MAP_H
#define OXEL_PARSE_TONE_MAP_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Parses a 'tmap' item payload into the gain map's metadata and validates
// it. NOT_IMPLEMENTED for versions this reader does not know,
// INVALID_TONE_MAPPED_IMAGE for everything else.
oxelResult oxelParseToneMapBox(oxelGainMap* gainMap, const uint8_t* raw, size_t rawLen,
                               oxelDiagnostics* diag);

}  // namespace oxel

#endif
