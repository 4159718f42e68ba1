#ifndef OXEL_CORE_CODEC_TYPE_H
#define OXEL_CORE_CODEC_TYPE_H

namespace oxel {

// Kind of coded payload. AV1 goes with item type "av01" and configuration
// property "av1C".
enum oxelCodecType {
  OXEL_CODEC_TYPE_UNKNOWN = 0,
  OXEL_CODEC_TYPE_AV1 = 1,
};

}  // namespace oxel

#endif
