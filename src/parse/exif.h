#ifndef OXEL_PARSE_EXIF_H
#define OXEL_PARSE_EXIF_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// Reads an 'Exif' item payload (a 4-byte TIFF header offset, then the Exif
// data) into image->exif, after checking that the offset names the TIFF
// header. INVALID_EXIF_PAYLOAD when it does not; allocation failures pass
// through. The transforms are not touched.
oxelResult oxelParseExifItemPayload(oxelImage* image, const uint8_t* payload, size_t payloadSize,
                                    oxelDiagnostics* diag);

}  // namespace oxel

#endif
