#ifndef OXEL_CORE_DECODE_SAMPLE_H
#define OXEL_CORE_DECODE_SAMPLE_H

#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// No particular AV1 spatial layer: the codec outputs all of them.
constexpr uint8_t OXEL_SPATIAL_ID_UNSET = 255;

// One coded unit (a frame or a layer) for a codec.
struct oxelDecodeSample {
  oxelRWData data;  // the coded bytes read so far; owned only when ownsData
  oxelBool ownsData;
  oxelBool partialData;  // data holds only a prefix of the sample
  uint32_t itemID;       // 0: read from the file at offset (track samples)
  uint64_t offset;       // within the item, or within the file when itemID is 0
  size_t size;           // full length of the sample
  uint8_t spatialID;
  oxelBool sync;  // a random access point
};

}  // namespace oxel

#endif
