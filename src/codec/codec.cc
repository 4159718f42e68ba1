#include "codec/codec.h"

namespace oxel {

oxelCodecType oxelCodecTypeFromChoice(oxelCodecChoice choice, uint32_t requiredFlags) {
  // One codec in this build, libaom, which both decodes and encodes AV1.
  return static_cast<uint32_t>(choice) < 2 && requiredFlags < 4 ? OXEL_CODEC_TYPE_AV1 : OXEL_CODEC_TYPE_UNKNOWN;
}

void oxelCodecDestroy(oxelCodec* codec) {
  // No instance exists until decoding is wired to libaom.
  (void)codec;
}

}  // namespace oxel
