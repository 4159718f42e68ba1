#ifndef OXEL_PARSE_SEQUENCE_HEADER_H
#define OXEL_PARSE_SEQUENCE_HEADER_H

#include <stdint.h>

#include "core/codec_type.h"
#include "oxel/oxel.h"
#include "parse/property.h"

namespace oxel {

// What the library reads from an AV1 sequence header OBU.
struct oxelSequenceHeader {
  uint8_t reducedStillPictureHeader;
  uint32_t maxWidth;
  uint32_t maxHeight;
  uint32_t bitDepth;
  oxelPixelFormat yuvFormat;
  oxelChromaSamplePosition chromaSamplePosition;
  uint16_t colorPrimaries;
  uint16_t transferCharacteristics;
  uint16_t matrixCoefficients;
  oxelRange range;
  oxelCodecConfiguration av1C;
};

// Finds the sequence header among the OBUs of sample and parses it. False
// when there is none, the OBUs are malformed, the header fails a check or
// the codec type is not AV1; header may then be partly filled.
bool oxelSequenceHeaderParse(oxelSequenceHeader* header, const oxelROData* sample,
                             oxelCodecType codecType);

}  // namespace oxel

#endif
