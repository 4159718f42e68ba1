#ifndef OXEL_PARSE_OBU_H
#define OXEL_PARSE_OBU_H

#include <stddef.h>
#include <stdint.h>

#include "stream/ro_stream.h"

namespace oxel {

// AV1 OBU types: the sequence header, and those that decide where a layer
// of coded data starts and ends.
constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuTemporalDelimiter = 2;
constexpr uint8_t kObuFrameHeader = 3;
constexpr uint8_t kObuTileGroup = 4;
constexpr uint8_t kObuFrame = 6;
constexpr uint8_t kObuRedundantFrameHeader = 7;
constexpr uint8_t kObuTileList = 8;

// One OBU header as the low-overhead bitstream format writes it.
struct oxelObuHeader {
  uint8_t type;
  uint8_t spatialID;  // 0 without an extension header
  size_t payloadSize;
  uint8_t temporalID;  // 0 without an extension header
};

// Reads the OBU header at the stream's offset and leaves the stream at its
// payload, which must fit in what remains (an OBU without a size field takes
// all of it). False on a set forbidden bit, a leb128 size longer than 8 bytes
// or beyond 32 bits, or a payload past the end; the stream does not move then.
bool oxelObuReadHeader(oxelROStream* stream, oxelObuHeader* header);

}  // namespace oxel

#endif
