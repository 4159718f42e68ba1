#ifndef OXEL_DECODE_SETTINGS_H
#define OXEL_DECODE_SETTINGS_H

#include <stdint.h>

#include "oxel/oxel.h"

namespace oxel {

// The decoder's settings as the decoding code reads them. The caller writes
// the public fields; each is copied here at the points where the decoder
// reads it (see the table in settings.cc), and the code inside reads only
// this copy.
struct DecoderSettings {
  oxelCodecChoice codecChoice;
  int32_t maxThreads;
  oxelDecoderSource requestedSource;
  bool allowProgressive;
  bool allowIncremental;
  bool ignoreExif;
  bool ignoreXMP;
  uint32_t imageSizeLimit;
  uint32_t imageDimensionLimit;
  uint32_t imageCountLimit;
  oxelStrictFlags strictFlags;
  oxelImageContentTypeFlags imageContentToDecode;
};

// The points where settings are copied again.
enum class SettingsPoint {
  kParse,  // a new parse state: every setting
  kReset,  // choosing the images again: what selection and validation read
  kFrame,  // each decode call: what the codecs and tile scaling read
};

// Copies from the public record the settings read at that point.
void resolveDecoderSettings(DecoderSettings* settings, const oxelDecoder* decoder, SettingsPoint point);

}  // namespace oxel

#endif
