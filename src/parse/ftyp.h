#ifndef OXEL_PARSE_FTYP_H
#define OXEL_PARSE_FTYP_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// A parsed 'ftyp' payload; compatibleBrands points into the payload.
struct oxelFileType {
  uint8_t majorBrand[4];
  uint8_t minorVersion[4];
  const uint8_t* compatibleBrands;  // compatibleBrandCount entries of 4 bytes
  size_t compatibleBrandCount;
};

// Parses a 'ftyp' payload (after its header); messages go to diag.
bool oxelParseFileTypeBox(oxelFileType* ftyp, const uint8_t* raw, size_t rawLen,
                          oxelDiagnostics* diag);

// True when the major brand or a compatible brand equals brand (exact bytes).
bool oxelFileTypeHasBrand(const oxelFileType* ftyp, const char* brand);

// Has "avif" or "avis".
bool oxelFileTypeIsCompatible(const oxelFileType* ftyp);

}  // namespace oxel

#endif
