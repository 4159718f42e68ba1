#ifndef OXEL_IMAGE_GAIN_MAP_H
#define OXEL_IMAGE_GAIN_MAP_H

#include "oxel/oxel.h"

namespace oxel {

// Checks of gain map metadata shared by reading, writing and applying.
oxelResult oxelGainMapValidateMetadata(const oxelGainMap* gainMap, oxelDiagnostics* diag);

}  // namespace oxel

#endif
