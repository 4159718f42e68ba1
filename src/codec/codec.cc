// Placeholder until the codec registry lands.
#include "codec/codec.h"

namespace oxel {
oxelCodecType oxelCodecTypeFromChoice(oxelCodecChoice choice, uint32_t requiredFlags) {
  return static_cast<uint32_t>(choice) < 2 && requiredFlags < 4 ? OXEL_CODEC_TYPE_AV1 : OXEL_CODEC_TYPE_UNKNOWN;
}
oxelResult oxelCodecCreate(oxelCodecChoice, uint32_t, oxelCodec** codec) {
  *codec = nullptr;
  return OXEL_RESULT_NO_CODEC_AVAILABLE;
}
void oxelCodecDestroy(oxelCodec*) {}
}  // namespace oxel
