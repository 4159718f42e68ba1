#ifndef OXEL_CODEC_CODEC_H
#define OXEL_CODEC_CODEC_H

#include <stdint.h>

#include "core/codec_type.h"
#include "oxel/oxel.h"

namespace oxel {

// One codec instance; the libaom adapter lives behind it.
struct oxelCodec;

// The payload kind a codec choice can handle with the required abilities
// (1 decode, 2 encode), or OXEL_CODEC_TYPE_UNKNOWN.
oxelCodecType oxelCodecTypeFromChoice(oxelCodecChoice choice, uint32_t requiredFlags);

// Releases a codec instance; null is accepted.
void oxelCodecDestroy(oxelCodec* codec);

}  // namespace oxel

#endif
