#ifndef OXEL_PARSE_TRACK_H
#define OXEL_PARSE_TRACK_H

#include <stddef.h>
#include <stdint.h>

#include "core/array.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"
#include "parse/meta.h"

namespace oxel {

constexpr size_t OXEL_VISUAL_SAMPLE_ENTRY_SIZE = 78;

struct oxelSampleDescription {
  uint8_t format[4];
  oxelArray properties;  // oxelProperty (owns its opaque payloads)
};

struct oxelSampleToChunk {
  uint32_t firstChunk;
  uint32_t samplesPerChunk;
  uint32_t sampleDescriptionIndex;
};

struct oxelTimeToSample {
  uint32_t sampleCount;
  uint32_t sampleDelta;
};

struct oxelSampleTable {
  oxelArray chunks;              // uint64_t chunk offsets
  oxelArray sampleDescriptions;  // oxelSampleDescription
  oxelArray sampleToChunks;      // oxelSampleToChunk
  oxelArray sampleSizes;         // uint32_t
  oxelArray timeToSamples;       // oxelTimeToSample
  oxelArray syncSamples;         // uint32_t, 1-based sample numbers
  uint32_t allSamplesSize;       // nonzero: every sample has this size
};

struct oxelTrack {
  uint32_t id;
  uint8_t handlerType[4];
  uint32_t auxiliaryOf;
  uint32_t premultipliedBy;
  uint32_t mediaTimescale;
  uint64_t mediaDuration;
  uint64_t trackDuration;  // all ones: indefinite
  uint64_t segmentDuration;
  bool isRepeating;
  int32_t repetitionCount;
  uint32_t width;
  uint32_t height;
  oxelSampleTable* sampleTable;  // owned, null without 'stbl'
  oxelMeta* meta;                // owned, the track's own 'meta' box
};

// Parses a 'moov' payload, appending one oxelTrack per 'trak' to tracks.
// tracks is an oxelArray of oxelTrack; a zeroed record is set up on first
// use. payloadOffset is the absolute file offset of raw (payloadOffset +
// rawLen fits in 64 bits). The size limits apply to the sizes of visual
// tracks.
oxelResult oxelParseMoovBox(oxelArray* tracks, uint64_t payloadOffset, const uint8_t* raw,
                            size_t rawLen, uint32_t imageSizeLimit, uint32_t imageDimensionLimit,
                            oxelDiagnostics* diag);

// Parses one 'trak' payload: appends an oxelTrack (with its empty meta) to
// tracks before reading it, so a failed track stays in the list and is freed
// with it. payloadOffset is the absolute file offset of raw.
oxelResult oxelParseTrackBox(oxelArray* tracks, uint64_t payloadOffset, const uint8_t* raw,
                             size_t rawLen, uint32_t imageSizeLimit, uint32_t imageDimensionLimit,
                             oxelDiagnostics* diag);

// Frees every track's sample table and meta, then the array.
void oxelTrackListDestroy(oxelArray* tracks);

// True when the table has an 'av01' sample description.
bool oxelSampleTableHasFormat(const oxelSampleTable* table, const char* format);
// Properties of the first sample description of that format, or null.
const oxelArray* oxelSampleTableGetProperties(const oxelSampleTable* table, const char* format);

// Appends one oxelDecodeSample per sample of table to samples, in decoding
// order. imageCountLimit 0: no limit; sizeHint 0: unknown.
oxelResult oxelSampleTableCreateSamples(oxelArray* samples, const oxelSampleTable* table,
                                        uint32_t imageCountLimit, uint64_t sizeHint,
                                        oxelDiagnostics* diag);

}  // namespace oxel

#endif
