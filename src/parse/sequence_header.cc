/*
 * Reads an AV1 sequence header into av1C fields, image size, colour description and the flags and
 * widths that later frame headers depend on. oxelSequenceHeaderParse walks the OBUs of a sample to
 * the first sequence header; oxelSequenceHeaderParseObu parses that payload into a zeroed local
 * struct and copies it out on success. The fields are packed without markers, so the helpers read
 * even unused ones: a single bit missed would shift everything after it. The reader's error flag
 * is tested between stages.
 */
#include "parse/sequence_header.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "parse/bit_reader.h"
#include "parse/obu.h"

namespace oxel {
namespace {

using namespace detail;

// The part before the frame size: timing, decoder model and operating
// points. Only operating point 0's level and tier go to av1C.
bool parseOperatingPoints(oxelBitReader* r, oxelSequenceHeader* h) {
  oxelSequenceFrameFields& f = h->frame;
  uint32_t bufferDelayLength = 0;
  // When this is clear, decoderModelInfoPresent keeps its zero from the cleared struct, and the
  // loop below reads no decoder model bits.
  f.timingInfoPresent = readBits(r, 1);
  if (f.timingInfoPresent) {
    readBits(r, 32);  // num_units_in_display_tick
    readBits(r, 32);  // time_scale
    f.equalPictureInterval = readBits(r, 1);
    if (f.equalPictureInterval) {
      uint32_t numTicksPerPictureMinus1;
      if (!readUvlc(r, &numTicksPerPictureMinus1)) return false;
    }
    f.decoderModelInfoPresent = readBits(r, 1);
    if (f.decoderModelInfoPresent) {
      // Stored as length minus one, so 1 to 32. It is the width of both delay fields in the loop
      // below.
      bufferDelayLength = readBits(r, 5) + 1;
      readBits(r, 32);  // num_units_in_decoding_tick
      f.bufferRemovalTimeLength = static_cast<uint8_t>(readBits(r, 5) + 1);
      f.framePresentationTimeLength = static_cast<uint8_t>(readBits(r, 5) + 1);
    }
  }
  const bool initialDisplayDelayPresent = readBits(r, 1);
  // 1 to 32 points. Each must be read in full, as the frame size follows the last one.
  f.operatingPointCount = static_cast<uint8_t>(readBits(r, 5) + 1);
  for (uint32_t i = 0; i < f.operatingPointCount; ++i) {
    f.operatingPointIdc[i] = static_cast<uint16_t>(readBits(r, 12));
    const uint32_t level = readBits(r, 5);
    // The tier bit exists only above level index 7: index 8 is followed by one, index 7 is not.
    const uint32_t tier = level > 7 ? readBits(r, 1) : 0;
    if (i == 0) {
      h->av1C.seqLevelIdx0 = static_cast<uint8_t>(level);
      h->av1C.seqTier0 = static_cast<uint8_t>(tier);
    }
    // The order of the operands matters: the bit is in the stream only if decoder model info is
    // present.
    f.decoderModelPresentForThisOp[i] = f.decoderModelInfoPresent && readBits(r, 1);
    if (f.decoderModelPresentForThisOp[i]) {
      readBits(r, bufferDelayLength);  // decoder_buffer_delay
      readBits(r, bufferDelayLength);  // encoder_buffer_delay
      readBits(r, 1);                  // low_delay_mode_flag
    }
    if (initialDisplayDelayPresent && readBits(r, 1)) readBits(r, 4);  // initial_display_delay_minus_1
  }
  return true;
}

// Coding tools between the frame size and the colour configuration; their
// widths depend on each other. A reduced header implies the rest.
void parseCodingTools(oxelBitReader* r, bool reduced, oxelSequenceFrameFields* f) {
  f->use128x128Superblock = readBits(r, 1);
  readBits(r, 2);  // enable_filter_intra, enable_intra_edge_filter
  // These defaults are final for a reduced header, which codes neither value.
  f->seqForceScreenContentTools = kSelectPerFrame;
  f->seqForceIntegerMv = kSelectPerFrame;
  if (reduced) return;
  readBits(r, 4);  // interintra, masked compound, warped motion, dual filter
  const bool enableOrderHint = readBits(r, 1);
  if (enableOrderHint) readBits(r, 2);  // enable_jnt_comp, enable_ref_frame_mvs
  // A set bit leaves the choice to each frame; a clear one is followed by the value fixed for the
  // whole sequence.
  if (!readBits(r, 1)) f->seqForceScreenContentTools = static_cast<uint8_t>(readBits(r, 1));
  if (f->seqForceScreenContentTools > 0 && !readBits(r, 1)) {  // seq_choose_integer_mv
    f->seqForceIntegerMv = static_cast<uint8_t>(readBits(r, 1));
  }
  // Gives 1 to 8 bits. Without order hints the width stays 0. The field comes after the screen
  // content bits, so it cannot be read together with its flag above.
  if (enableOrderHint) f->orderHintBits = static_cast<uint8_t>(readBits(r, 3) + 1);
}

void parseColorConfig(oxelBitReader* r, oxelSequenceHeader* h) {
  const uint32_t profile = h->av1C.seqProfile;
  h->chromaSamplePosition = OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN;
  h->av1C.chromaSamplePosition = 0;
  h->bitDepth = 8;
  h->av1C.highBitdepth = static_cast<uint8_t>(readBits(r, 1));
  uint32_t monochrome;
  // Only profile 2 can reach 12 bits, so only there does a second depth bit follow.
  if (profile == 2 && h->av1C.highBitdepth) {
    h->av1C.twelveBit = static_cast<uint8_t>(readBits(r, 1));
    h->bitDepth = h->av1C.twelveBit ? 12 : 10;
    monochrome = readBits(r, 1);
  } else {
    h->av1C.twelveBit = 0;
    h->bitDepth = h->av1C.highBitdepth ? 10 : 8;
    // Profile 1 has no monochrome bit; reading one would shift the colour description.
    monochrome = profile == 1 ? 0 : readBits(r, 1);
  }
  h->av1C.monochrome = static_cast<uint8_t>(monochrome);

  if (readBits(r, 1)) {  // color_description_present_flag
    h->colorPrimaries = static_cast<uint16_t>(readBits(r, 8));
    h->transferCharacteristics = static_cast<uint16_t>(readBits(r, 8));
    h->matrixCoefficients = static_cast<uint16_t>(readBits(r, 8));
  } else {
    // Code 2 means unspecified for all three values.
    h->colorPrimaries = 2;
    h->transferCharacteristics = 2;
    h->matrixCoefficients = 2;
  }

  uint32_t subsamplingX = 0, subsamplingY = 0;
  // Chroma position is coded only for 4:2:0 (profiles 0 and 2).
  const auto readChromaSamplePosition = [&]() {
    const uint32_t position = readBits(r, 2);
    h->chromaSamplePosition = static_cast<oxelChromaSamplePosition>(position);
    h->av1C.chromaSamplePosition = static_cast<uint8_t>(position);
  };
  if (monochrome) {
    h->range = readBits(r, 1) ? OXEL_RANGE_FULL : OXEL_RANGE_LIMITED;
    subsamplingX = subsamplingY = 1;
    h->yuvFormat = OXEL_PIXEL_FORMAT_YUV400;
  } else if (h->colorPrimaries == 1 && h->transferCharacteristics == 13 && h->matrixCoefficients == 0) {
    // sRGB (BT.709 primaries, sRGB transfer, identity matrix) implies full
    // range 4:4:4 without coding either.
    h->range = OXEL_RANGE_FULL;
    h->yuvFormat = OXEL_PIXEL_FORMAT_YUV444;
  } else {
    h->range = readBits(r, 1) ? OXEL_RANGE_FULL : OXEL_RANGE_LIMITED;
    if (profile == 0) {
      subsamplingX = subsamplingY = 1;
      h->yuvFormat = OXEL_PIXEL_FORMAT_YUV420;
      readChromaSamplePosition();
    } else if (profile == 1) {
      h->yuvFormat = OXEL_PIXEL_FORMAT_YUV444;
    } else if (h->bitDepth == 12) {
      subsamplingX = readBits(r, 1);
      if (subsamplingX) subsamplingY = readBits(r, 1);
      if (!subsamplingX) {
        h->yuvFormat = OXEL_PIXEL_FORMAT_YUV444;
      } else if (subsamplingY) {
        h->yuvFormat = OXEL_PIXEL_FORMAT_YUV420;
        readChromaSamplePosition();
      } else {
        h->yuvFormat = OXEL_PIXEL_FORMAT_YUV422;
      }
    } else {
      // Profile 2 at 8 or 10 bits is 4:2:2 by definition, with no subsampling bits coded.
      subsamplingX = 1;
      h->yuvFormat = OXEL_PIXEL_FORMAT_YUV422;
    }
  }
  h->av1C.chromaSubsamplingX = static_cast<uint8_t>(subsamplingX);
  h->av1C.chromaSubsamplingY = static_cast<uint8_t>(subsamplingY);
}

bool parseSequenceHeaderPayload(oxelSequenceHeader* h, const uint8_t* data, size_t size) {
  oxelBitReader reader;
  oxelBitReader* r = &reader;
  bitReaderStart(r, data, size);

  const uint32_t profile = readBits(r, 3);
  // AV1 defines profiles 0 to 2; higher values are reserved.
  if (profile > 2 || r->error) return false;
  h->av1C.seqProfile = static_cast<uint8_t>(profile);

  const uint32_t stillPicture = readBits(r, 1);
  const uint32_t reduced = readBits(r, 1);
  h->reducedStillPictureHeader = static_cast<uint8_t>(reduced);
  // AV1 permits the reduced header only for still pictures.
  if (reduced && !stillPicture) return false;
  if (reduced) {
    h->av1C.seqLevelIdx0 = static_cast<uint8_t>(readBits(r, 5));
    h->av1C.seqTier0 = 0;
  } else if (!parseOperatingPoints(r, h)) {
    return false;
  }
  if (r->error) return false;

  oxelSequenceFrameFields& f = h->frame;
  if (reduced) f.operatingPointCount = 1;
  // The width of each size comes first, then the size minus one. A coded 10 means 11 bits, and
  // 1919 in those bits gives a width of 1920.
  f.frameWidthBits = static_cast<uint8_t>(readBits(r, 4) + 1);
  f.frameHeightBits = static_cast<uint8_t>(readBits(r, 4) + 1);
  h->maxWidth = readBits(r, f.frameWidthBits) + 1;
  h->maxHeight = readBits(r, f.frameHeightBits) + 1;
  f.frameIdNumbersPresent = !reduced && readBits(r, 1);
  if (f.frameIdNumbersPresent) {
    f.deltaFrameIdLength = static_cast<uint8_t>(readBits(r, 4) + 2);
    f.additionalFrameIdLength = static_cast<uint8_t>(readBits(r, 3) + 1);
  }
  if (r->error) return false;

  parseCodingTools(r, reduced, &f);
  if (r->error) return false;
  f.enableSuperres = readBits(r, 1);
  readBits(r, 2);  // enable_cdef, enable_restoration

  parseColorConfig(r, h);
  if (r->error) return false;
  // Monochrome streams have no chroma planes and so do not code this bit.
  if (!h->av1C.monochrome) readBits(r, 1);  // separate_uv_delta_q
  readBits(r, 1);                            // film_grain_params_present
  return !r->error;
}

}  // namespace

bool oxelSequenceHeaderParseObu(oxelSequenceHeader* header, const uint8_t* payload, size_t size) {
  // Parsed into a copy: a header that fails a check leaves the output alone.
  oxelSequenceHeader parsed;
  // Fields that the stream leaves out rely on this zero.
  memset(&parsed, 0, sizeof(parsed));
  if (!parseSequenceHeaderPayload(&parsed, payload, size)) return false;
  *header = parsed;
  return true;
}

bool oxelSequenceHeaderParse(oxelSequenceHeader* header, const oxelROData* sample, oxelCodecType codecType) {
  if (codecType != OXEL_CODEC_TYPE_AV1) return false;
  const uint8_t* data = sample->data;
  size_t remaining = sample->size;
  while (remaining > 0) {
    oxelBitReader r;
    bitReaderStart(&r, data, remaining);
    if (readBits(&r, 1)) return false;  // obu_forbidden_bit
    const uint32_t obuType = readBits(&r, 4);
    const uint32_t hasExtension = readBits(&r, 1);
    const uint32_t hasSizeField = readBits(&r, 1);
    readBits(&r, 1);                   // obu_reserved_1bit
    if (hasExtension) readBits(&r, 8);  // temporal_id, spatial_id, reserved
    if (r.error) return false;

    size_t obuSize;
    if (hasSizeField) {
      uint32_t coded;
      if (!readLeb128(&r, &coded)) return false;
      obuSize = coded;
    } else {
      // Such an OBU runs to the end of the sample: with 50 bytes left and an extension byte, its
      // payload is 48 bytes and the walk ends after it.
      obuSize = remaining - 1 - hasExtension;
    }
    if (r.error) return false;
    const size_t headerBytes = bytesConsumed(&r);
    // Compared by subtraction, so a large coded size cannot wrap a sum around.
    if (obuSize > remaining - headerBytes) return false;

    // The first sequence header settles the result; if it fails to parse, no later one is tried.
    if (obuType == kObuSequenceHeader) return oxelSequenceHeaderParseObu(header, data + headerBytes, obuSize);
    data += headerBytes + obuSize;
    remaining -= headerBytes + obuSize;
  }
  // Reached when the sample is empty or holds no sequence header.
  return false;
}

}  // namespace oxel
