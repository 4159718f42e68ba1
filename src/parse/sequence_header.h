#ifndef OXEL_PARSE_SEQUENCE_HEADER_H
#define OXEL_PARSE_SEQUENCE_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include "core/codec_type.h"
#include "oxel/oxel.h"
#include "parse/property.h"

namespace oxel {

// The most operating points a sequence header codes.
constexpr uint32_t kMaxOperatingPoints = 32;

// What the frame headers of a sequence depend on, as coded or as implied by
// a reduced still picture header.
struct oxelSequenceFrameFields {
  bool timingInfoPresent;
  bool equalPictureInterval;
  bool decoderModelInfoPresent;
  uint8_t bufferRemovalTimeLength;      // bits, 1..32 with a decoder model
  uint8_t framePresentationTimeLength;  // bits, 1..32 with a decoder model
  uint8_t operatingPointCount;          // 1..kMaxOperatingPoints
  uint16_t operatingPointIdc[kMaxOperatingPoints];
  bool decoderModelPresentForThisOp[kMaxOperatingPoints];
  uint8_t frameWidthBits;  // 1..16
  uint8_t frameHeightBits;
  bool frameIdNumbersPresent;
  uint8_t deltaFrameIdLength;       // bits, 2..17 with frame ids
  uint8_t additionalFrameIdLength;  // bits, 1..8 with frame ids
  bool use128x128Superblock;
  uint8_t orderHintBits;  // 0 without order hints
  // 0 or 1 when the sequence decides, kSelectPerFrame when each frame does.
  uint8_t seqForceScreenContentTools;
  uint8_t seqForceIntegerMv;
  bool enableSuperres;
};

constexpr uint8_t kSelectPerFrame = 2;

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
  oxelSequenceFrameFields frame;
};

// Finds the sequence header among the OBUs of sample and parses it. False
// when there is none, the OBUs are malformed, the header fails a check or
// the codec type is not AV1; header may then be partly filled.
bool oxelSequenceHeaderParse(oxelSequenceHeader* header, const oxelROData* sample,
                             oxelCodecType codecType);

// Parses the payload of a sequence header OBU. False when it is malformed or
// fails a check; header is then untouched.
bool oxelSequenceHeaderParseObu(oxelSequenceHeader* header, const uint8_t* payload, size_t size);

}  // namespace oxel

#endif
