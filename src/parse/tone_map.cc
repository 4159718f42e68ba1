/*
 * Decodes the payload of a 'tmap' box into gain map metadata. The version fields are checked
 * first, then come a byte of flags, two headroom fractions and one or three channel records,
 * pulled in file order from one stream by the small fraction readers. The values collect in a
 * local copy, which replaces the caller's metadata only once the trailing byte check and
 * oxelGainMapValidateMetadata have passed.
 */
#include "parse/tone_map.h"

#include <stdint.h>

#include "core/diag.h"
#include "image/gain_map.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

bool readUnsignedFraction(oxelROStream* s, oxelUnsignedFraction* f) {
  return oxelROStreamReadU32(s, &f->n) && oxelROStreamReadU32(s, &f->d);
}

// The numerator goes through an unsigned temporary because the stream reads only unsigned words;
// 0xFFFFFFFF becomes -1. The denominator stays unsigned.
bool readSignedFraction(oxelROStream* s, oxelSignedFraction* f) {
  uint32_t n;
  if (!oxelROStreamReadU32(s, &n) || !oxelROStreamReadU32(s, &f->d)) return false;
  f->n = static_cast<int32_t>(n);  // two's complement in the file
  return true;
}

// The && chain fixes the read order to that of the file and stops at the first short read. A
// channel takes five fractions of 8 bytes, 40 bytes in all.
bool readChannel(oxelROStream* s, oxelGainMap* g, int c) {
  return readSignedFraction(s, &g->gainMapMin[c]) && readSignedFraction(s, &g->gainMapMax[c]) &&
         readUnsignedFraction(s, &g->gainMapGamma[c]) && readSignedFraction(s, &g->baseOffset[c]) &&
         readSignedFraction(s, &g->alternateOffset[c]);
}

}  // namespace

oxelResult oxelParseToneMapBox(oxelGainMap* gainMap, const uint8_t* raw, size_t rawLen, oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[tmap]");

  uint8_t version;
  if (!oxelROStreamRead(&s, &version, 1)) return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  if (version != 0) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Box[tmap] has unsupported version [%u]", unsigned{version});
  }
  uint16_t minimumVersion, writerVersion;
  if (!oxelROStreamReadU16(&s, &minimumVersion)) return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  if (minimumVersion != 0) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "Box[tmap] has unsupported minimum version [%u]",
                unsigned{minimumVersion});
  }
  if (!oxelROStreamReadU16(&s, &writerVersion)) return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  if (writerVersion < minimumVersion) {
    return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                "Box[tmap] writer version %u is below its minimum version %u", unsigned{writerVersion},
                unsigned{minimumVersion});
  }

  // Parsed into a copy so that a rejected payload leaves the caller's
  // metadata as it was; the copy shares image and altICC but never frees them.
  oxelGainMap parsed = *gainMap;
  // These three fields take 1 + 1 + 6 bits, one whole byte, so the fractions after them start on a
  // byte boundary. The reserved bits are read only to get past them.
  uint8_t isMultichannel, useBaseColorSpace, reserved;
  if (!oxelROStreamReadBits8(&s, &isMultichannel, 1) || !oxelROStreamReadBits8(&s, &useBaseColorSpace, 1) ||
      !oxelROStreamReadBits8(&s, &reserved, 6) || !readUnsignedFraction(&s, &parsed.baseHdrHeadroom) ||
      !readUnsignedFraction(&s, &parsed.alternateHdrHeadroom)) {
    return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  }
  parsed.useBaseColorSpace = useBaseColorSpace;
  const int channelCount = isMultichannel ? 3 : 1;
  for (int c = 0; c < channelCount; ++c) {
    if (!readChannel(&s, &parsed, c)) return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  }
  // A single coded channel applies to all three, so channel 0 is copied into 1 and 2. With three
  // coded channels the loop does not run.
  for (int c = channelCount; c < 3; ++c) {
    parsed.gainMapMin[c] = parsed.gainMapMin[0];
    parsed.gainMapMax[c] = parsed.gainMapMax[0];
    parsed.gainMapGamma[c] = parsed.gainMapGamma[0];
    parsed.baseOffset[c] = parsed.baseOffset[0];
    parsed.alternateOffset[c] = parsed.alternateOffset[0];
  }
  // Later writer versions may append extensions this reader skips; version 0
  // defines none.
  if (writerVersion == 0 && oxelROStreamHasBytesLeft(&s, 1)) {
    return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                "Box[tmap] of writer version 0 has trailing bytes [%zu]", oxelROStreamRemainingBytes(&s));
  }
  if (oxelGainMapValidateMetadata(&parsed, diag) != OXEL_RESULT_OK) return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  *gainMap = parsed;
  return OXEL_RESULT_OK;
}

}  // namespace oxel
