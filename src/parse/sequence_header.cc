#include "parse/sequence_header.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "parse/obu.h"

namespace oxel {
namespace {

// MSB-first bit reader over a bounded byte range. Past the end it supplies
// zero bits and sets error, so a parser may read a whole group of fields and
// check error once afterwards.
struct oxelBitReader {
  const uint8_t* data;
  size_t size;
  size_t position;  // bytes fetched from data
  uint64_t cache;   // the low bitsCached bits are the next ones to deliver
  uint32_t bitsCached;
  bool endOfData;  // the last byte has been fetched
  bool error;      // a fetch went past the end
};

void bitReaderStart(oxelBitReader* r, const uint8_t* data, size_t size) {
  r->data = data;
  r->size = size;
  r->position = 0;
  r->cache = 0;
  r->bitsCached = 0;
  r->endOfData = size == 0;
  r->error = false;
}

void fetchByte(oxelBitReader* r) {
  uint8_t byte = 0;
  if (r->endOfData) {
    r->error = true;
  } else {
    byte = r->data[r->position++];
    r->endOfData = r->position == r->size;
  }
  r->cache = (r->cache << 8) | byte;
  r->bitsCached += 8;
}

// bitCount is 0..32.
uint32_t readBits(oxelBitReader* r, uint32_t bitCount) {
  if (bitCount == 0) return 0;
  // At most 31 bits are left over before a fetch, so 39 fit the cache.
  while (r->bitsCached < bitCount) fetchByte(r);
  r->bitsCached -= bitCount;
  return static_cast<uint32_t>((r->cache >> r->bitsCached) & ((uint64_t{1} << bitCount) - 1));
}

// Whole bytes delivered so far; a partly read byte is not counted.
size_t bytesConsumed(const oxelBitReader* r) { return r->position - (r->bitsCached + 7) / 8; }

// Variable-length unsigned code of AV1: leading zeros give the width of the
// value that follows.
bool readUvlc(oxelBitReader* r, uint32_t* value) {
  uint32_t leadingZeros = 0;
  while (readBits(r, 1) == 0) {
    // Also ends the loop on truncated data, where every bit reads as zero.
    if (++leadingZeros == 32) return false;
  }
  const uint64_t total = uint64_t{readBits(r, leadingZeros)} + (uint64_t{1} << leadingZeros) - 1;
  if (total >= UINT32_MAX) return false;
  *value = static_cast<uint32_t>(total);
  return true;
}

// Little-endian base-128 value of at most 8 bytes that must fit 32 bits.
bool readLeb128(oxelBitReader* r, uint32_t* value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t byte = readBits(r, 8);
    v |= uint64_t{byte & 0x7F} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (v > UINT32_MAX) return false;
      *value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

// The part before the frame size: timing, decoder model and operating
// points. Only operating point 0's level and tier are kept.
bool parseOperatingPoints(oxelBitReader* r, oxelSequenceHeader* h) {
  bool decoderModelInfoPresent = false;
  uint32_t bufferDelayLength = 0;
  if (readBits(r, 1)) {   // timing_info_present_flag
    readBits(r, 32);      // num_units_in_display_tick
    readBits(r, 32);      // time_scale
    if (readBits(r, 1)) {  // equal_picture_interval
      uint32_t numTicksPerPictureMinus1;
      if (!readUvlc(r, &numTicksPerPictureMinus1)) return false;
    }
    decoderModelInfoPresent = readBits(r, 1);
    if (decoderModelInfoPresent) {
      bufferDelayLength = readBits(r, 5) + 1;
      readBits(r, 32);  // num_units_in_decoding_tick
      readBits(r, 10);  // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1
    }
  }
  const bool initialDisplayDelayPresent = readBits(r, 1);
  const uint32_t operatingPointCount = readBits(r, 5) + 1;
  for (uint32_t i = 0; i < operatingPointCount; ++i) {
    readBits(r, 12);  // operating_point_idc
    const uint32_t level = readBits(r, 5);
    const uint32_t tier = level > 7 ? readBits(r, 1) : 0;
    if (i == 0) {
      h->av1C.seqLevelIdx0 = static_cast<uint8_t>(level);
      h->av1C.seqTier0 = static_cast<uint8_t>(tier);
    }
    if (decoderModelInfoPresent && readBits(r, 1)) {  // decoder_model_present_for_this_op
      readBits(r, bufferDelayLength);  // decoder_buffer_delay
      readBits(r, bufferDelayLength);  // encoder_buffer_delay
      readBits(r, 1);                  // low_delay_mode_flag
    }
    if (initialDisplayDelayPresent && readBits(r, 1)) readBits(r, 4);  // initial_display_delay_minus_1
  }
  return true;
}

// Coding tools between the frame size and the colour configuration; none is
// kept, but their widths depend on each other.
void skipCodingTools(oxelBitReader* r, bool reduced) {
  readBits(r, 1);  // use_128x128_superblock
  readBits(r, 2);  // enable_filter_intra, enable_intra_edge_filter
  if (reduced) return;
  readBits(r, 4);  // interintra, masked compound, warped motion, dual filter
  const bool enableOrderHint = readBits(r, 1);
  if (enableOrderHint) readBits(r, 2);  // enable_jnt_comp, enable_ref_frame_mvs
  bool screenContentTools = readBits(r, 1);  // seq_choose_screen_content_tools
  if (!screenContentTools) screenContentTools = readBits(r, 1);  // seq_force_screen_content_tools
  if (screenContentTools && !readBits(r, 1)) readBits(r, 1);  // seq_choose_integer_mv, seq_force_integer_mv
  if (enableOrderHint) readBits(r, 3);  // order_hint_bits_minus_1
}

void parseColorConfig(oxelBitReader* r, oxelSequenceHeader* h) {
  const uint32_t profile = h->av1C.seqProfile;
  h->chromaSamplePosition = OXEL_CHROMA_SAMPLE_POSITION_UNKNOWN;
  h->av1C.chromaSamplePosition = 0;
  h->bitDepth = 8;
  h->av1C.highBitdepth = static_cast<uint8_t>(readBits(r, 1));
  uint32_t monochrome;
  if (profile == 2 && h->av1C.highBitdepth) {
    h->av1C.twelveBit = static_cast<uint8_t>(readBits(r, 1));
    h->bitDepth = h->av1C.twelveBit ? 12 : 10;
    monochrome = readBits(r, 1);
  } else {
    h->av1C.twelveBit = 0;
    h->bitDepth = h->av1C.highBitdepth ? 10 : 8;
    monochrome = profile == 1 ? 0 : readBits(r, 1);
  }
  h->av1C.monochrome = static_cast<uint8_t>(monochrome);

  if (readBits(r, 1)) {  // color_description_present_flag
    h->colorPrimaries = static_cast<uint16_t>(readBits(r, 8));
    h->transferCharacteristics = static_cast<uint16_t>(readBits(r, 8));
    h->matrixCoefficients = static_cast<uint16_t>(readBits(r, 8));
  } else {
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
      subsamplingX = 1;
      h->yuvFormat = OXEL_PIXEL_FORMAT_YUV422;
    }
  }
  h->av1C.chromaSubsamplingX = static_cast<uint8_t>(subsamplingX);
  h->av1C.chromaSubsamplingY = static_cast<uint8_t>(subsamplingY);
}

bool parseSequenceHeaderObu(oxelSequenceHeader* h, const uint8_t* data, size_t size) {
  oxelBitReader reader;
  oxelBitReader* r = &reader;
  bitReaderStart(r, data, size);

  const uint32_t profile = readBits(r, 3);
  if (profile > 2 || r->error) return false;
  h->av1C.seqProfile = static_cast<uint8_t>(profile);

  const uint32_t stillPicture = readBits(r, 1);
  const uint32_t reduced = readBits(r, 1);
  h->reducedStillPictureHeader = static_cast<uint8_t>(reduced);
  if (reduced && !stillPicture) return false;
  if (reduced) {
    h->av1C.seqLevelIdx0 = static_cast<uint8_t>(readBits(r, 5));
    h->av1C.seqTier0 = 0;
  } else if (!parseOperatingPoints(r, h)) {
    return false;
  }
  if (r->error) return false;

  const uint32_t frameWidthBits = readBits(r, 4) + 1;
  const uint32_t frameHeightBits = readBits(r, 4) + 1;
  h->maxWidth = readBits(r, frameWidthBits) + 1;
  h->maxHeight = readBits(r, frameHeightBits) + 1;
  // frame_id_numbers_present_flag, then delta_frame_id_length_minus_2 and
  // additional_frame_id_length_minus_1.
  if (!reduced && readBits(r, 1)) readBits(r, 7);
  if (r->error) return false;

  skipCodingTools(r, reduced);
  if (r->error) return false;
  readBits(r, 3);  // enable_superres, enable_cdef, enable_restoration

  parseColorConfig(r, h);
  if (r->error) return false;
  if (!h->av1C.monochrome) readBits(r, 1);  // separate_uv_delta_q
  readBits(r, 1);                            // film_grain_params_present
  return !r->error;
}

}  // namespace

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
      obuSize = remaining - 1 - hasExtension;
    }
    if (r.error) return false;
    const size_t headerBytes = bytesConsumed(&r);
    if (obuSize > remaining - headerBytes) return false;

    if (obuType == kObuSequenceHeader) {
      // Parsed into a copy: a header that fails a check leaves the output alone.
      oxelSequenceHeader parsed;
      memset(&parsed, 0, sizeof(parsed));
      if (!parseSequenceHeaderObu(&parsed, data + headerBytes, obuSize)) return false;
      *header = parsed;
      return true;
    }
    data += headerBytes + obuSize;
    remaining -= headerBytes + obuSize;
  }
  return false;
}

}  // namespace oxel
