/*
 * Finds out how many tile columns and rows the first AV1 frame has, by reading just enough of its
 * header bits. oxelFirstFrameTileLayout walks the OBUs, keeps the latest sequence header and hands
 * the first frame to readIntraFrameTileLayout, which goes on to readFrameSize and readTileInfo.
 * These three share one bit reader, so each field must be consumed in coded order even when its
 * value is unused: one bit too many or too few shifts everything after it.
 */
#include "parse/frame_header.h"

#include <stddef.h>
#include <stdint.h>

#include "parse/bit_reader.h"
#include "parse/obu.h"
#include "parse/sequence_header.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

using namespace detail;

constexpr uint32_t kKeyFrame = 0;
constexpr uint32_t kIntraOnlyFrame = 2;
constexpr uint32_t kAllFrames = 0xFF;  // refresh_frame_flags of every reference slot
constexpr uint32_t kReferenceSlots = 8;
// Tile limits of AV1 (section 3): widths and areas in luma samples.
constexpr uint32_t kMaxTileColumns = 64;
constexpr uint32_t kMaxTileRows = 64;
constexpr uint32_t kMaxTileWidth = 4096;
constexpr uint32_t kMaxTileArea = 4096 * 2304;

uint32_t minOf(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t maxOf(uint32_t a, uint32_t b) { return a > b ? a : b; }

// The smallest k with blockSize << k >= target.
uint32_t tileLog2(uint32_t blockSize, uint32_t target) {
  uint32_t k = 0;
  while ((uint64_t{blockSize} << k) < target) ++k;
  return k;
}

// ns(n): a value below n in about log2(n) bits; n is 1..1024 here.
uint32_t readNs(oxelBitReader* r, uint32_t n) {
  // For n = 5, w is 3 and m is 3: two bits give 0, 1 or 2 directly, while 3 takes one more bit and
  // becomes 3 or 4. For n = 1 no bits are read. Zero would make w - 1 wrap, so callers pass at
  // least 1.
  uint32_t w = 0;
  for (uint32_t x = n; x != 0; x >>= 1) ++w;
  const uint32_t m = (1u << w) - n;
  const uint32_t v = readBits(r, w - 1);
  if (v < m) return v;
  return (v << 1) - m + readBits(r, 1);
}

// The frame's size in 4x4 mode-info units, with superres applied; also
// whether superres left the width alone (intra block copy is coded then).
struct ModeInfoSize {
  uint32_t columns;
  uint32_t rows;
  bool upscaledWidthIsFrameWidth;
};

// frame_size() with superres_params(), then render_size().
ModeInfoSize readFrameSize(oxelBitReader* r, const oxelSequenceHeader& sequence, bool frameSizeOverride) {
  const oxelSequenceFrameFields& f = sequence.frame;
  uint32_t width = sequence.maxWidth;
  uint32_t height = sequence.maxHeight;
  if (frameSizeOverride) {
    width = readBits(r, f.frameWidthBits) + 1;
    height = readBits(r, f.frameHeightBits) + 1;
  }
  const uint32_t upscaledWidth = width;
  if (f.enableSuperres && readBits(r, 1)) {  // use_superres
    // The denominator is 9..16 against a fixed 8, so an upscaled width of 1920 with denominator 16
    // is coded 960 wide.
    const uint32_t denominator = readBits(r, 3) + 9;
    // Widths have at most 16 bits, so the product fits.
    width = (upscaledWidth * 8 + denominator / 2) / denominator;
  }
  if (readBits(r, 1)) readBits(r, 32);  // render_and_frame_size_different, render sizes
  // Rounds up to whole 8-sample blocks, two units each: a width of 100 gives 26 units, or 104
  // samples.
  return {2 * ((width + 7) >> 3), 2 * ((height + 7) >> 3), upscaledWidth == width};
}

bool readTileInfo(oxelBitReader* r, bool superblock128, const ModeInfoSize& size, oxelTileLayout* layout) {
  // A unit is 4 samples, so a 64-sample superblock spans 16 units (shift 4) and a 128-sample one
  // 32 (shift 5); adding 2 turns the shift from units into samples.
  const uint32_t sbShift = superblock128 ? 5 : 4;
  const uint32_t sbSizeLog2 = sbShift + 2;
  const uint32_t sbColumns = (size.columns + (1u << sbShift) - 1) >> sbShift;
  const uint32_t sbRows = (size.rows + (1u << sbShift) - 1) >> sbShift;
  const uint32_t sbCount = sbColumns * sbRows;  // at most 2^20
  const uint32_t maxTileWidthSb = kMaxTileWidth >> sbSizeLog2;
  const uint32_t maxTileAreaSb = kMaxTileArea >> (2 * sbSizeLog2);
  const uint32_t minLog2TileColumns = tileLog2(maxTileWidthSb, sbColumns);
  const uint32_t maxLog2TileColumns = tileLog2(1, minOf(sbColumns, kMaxTileColumns));
  const uint32_t maxLog2TileRows = tileLog2(1, minOf(sbRows, kMaxTileRows));
  // A 7680x4320 frame in 64-sample superblocks is 120x68, 8160 in all. The width limit of 64 asks
  // for 2 columns and the area limit of 2304 for 4 tiles, so the result here is 2.
  const uint32_t minLog2Tiles = maxOf(minLog2TileColumns, tileLog2(maxTileAreaSb, sbCount));
  uint32_t columns = 0;
  uint32_t rows = 0;
  if (readBits(r, 1)) {  // uniform_tile_spacing_flag
    uint32_t columnsLog2 = minLog2TileColumns;
    while (columnsLog2 < maxLog2TileColumns && readBits(r, 1)) ++columnsLog2;
    const uint32_t tileWidthSb = (sbColumns + (1u << columnsLog2) - 1) >> columnsLog2;
    // Rounding the tile width up can leave fewer tiles than 1 << columnsLog2: 5 superblocks with
    // columnsLog2 2 give width 2 and 3 columns.
    columns = (sbColumns + tileWidthSb - 1) / tileWidthSb;
    // More columns mean fewer rows are needed to reach the minimum tile count.
    uint32_t rowsLog2 = minLog2Tiles > columnsLog2 ? minLog2Tiles - columnsLog2 : 0;
    while (rowsLog2 < maxLog2TileRows && readBits(r, 1)) ++rowsLog2;
    const uint32_t tileHeightSb = (sbRows + (1u << rowsLog2) - 1) >> rowsLog2;
    rows = (sbRows + tileHeightSb - 1) / tileHeightSb;
  } else {
    uint32_t widestTileSb = 0;
    for (uint32_t startSb = 0; startSb < sbColumns; ++columns) {
      if (columns == kMaxTileColumns) return false;
      // Each width is at least 1, so the loop advances even on the zero bits of a truncated
      // header.
      const uint32_t widthSb = readNs(r, minOf(sbColumns - startSb, maxTileWidthSb)) + 1;
      widestTileSb = maxOf(widestTileSb, widthSb);
      startSb += widthSb;
    }
    // The height limit comes from the area and the widest column: 8160 superblocks with
    // minLog2Tiles 2 give 1020, and a widest column of 60 then allows tiles 17 superblocks high.
    const uint32_t areaSb = minLog2Tiles > 0 ? sbCount >> (minLog2Tiles + 1) : sbCount;
    const uint32_t maxTileHeightSb = maxOf(areaSb / widestTileSb, 1);
    for (uint32_t startSb = 0; startSb < sbRows; ++rows) {
      if (rows == kMaxTileRows) return false;
      startSb += readNs(r, minOf(sbRows - startSb, maxTileHeightSb)) + 1;
    }
  }
  if (r->error || columns == 0 || rows == 0 || columns > kMaxTileColumns || rows > kMaxTileRows) return false;
  layout->columns = columns;
  layout->rows = rows;
  return true;
}

// uncompressed_header() of a key or intra-only frame, up to tile_info().
bool readIntraFrameTileLayout(const oxelSequenceHeader& sequence, const oxelObuHeader& obu, const uint8_t* payload,
                              oxelTileLayout* layout) {
  const oxelSequenceFrameFields& f = sequence.frame;
  const bool reduced = sequence.reducedStillPictureHeader != 0;
  oxelBitReader reader;
  oxelBitReader* r = &reader;
  bitReaderStart(r, payload, obu.payloadSize);

  // These defaults are the values a reduced still picture header implies, as it codes none of the
  // fields in the block below.
  uint32_t frameType = kKeyFrame;
  bool showFrame = true;
  bool errorResilient = true;
  if (!reduced) {
    if (readBits(r, 1)) return false;  // show_existing_frame: no tiles of its own
    frameType = readBits(r, 2);
    if (frameType != kKeyFrame && frameType != kIntraOnlyFrame) return false;
    showFrame = readBits(r, 1);
    if (showFrame && f.decoderModelInfoPresent && !f.equalPictureInterval) {
      readBits(r, f.framePresentationTimeLength);  // temporal_point_info
    }
    if (!showFrame) readBits(r, 1);  // showable_frame
    if (frameType != kKeyFrame || !showFrame) errorResilient = readBits(r, 1);
  }
  const bool disableCdfUpdate = readBits(r, 1);
  const uint32_t screenContentTools =
      f.seqForceScreenContentTools == kSelectPerFrame ? readBits(r, 1) : f.seqForceScreenContentTools;
  if (screenContentTools && f.seqForceIntegerMv == kSelectPerFrame) readBits(r, 1);  // force_integer_mv
  if (f.frameIdNumbersPresent) readBits(r, f.additionalFrameIdLength + f.deltaFrameIdLength);  // current_frame_id
  const bool frameSizeOverride = !reduced && readBits(r, 1);
  readBits(r, f.orderHintBits);  // order_hint; primary_ref_frame is implied for intra frames
  if (f.decoderModelInfoPresent && readBits(r, 1)) {  // buffer_removal_time_present_flag
    for (uint32_t op = 0; op < f.operatingPointCount; ++op) {
      if (!f.decoderModelPresentForThisOp[op]) continue;
      // idc holds temporal layers from bit 0 and spatial layers from bit 8: 0x101 covers temporal
      // layer 0 and spatial layer 0. A removal time is coded only for operating points that cover
      // this OBU's layers, and idc 0 covers them all.
      const uint32_t idc = f.operatingPointIdc[op];
      const bool inTemporalLayer = ((idc >> obu.temporalID) & 1) != 0;
      const bool inSpatialLayer = ((idc >> (obu.spatialID + 8)) & 1) != 0;
      if (idc == 0 || (inTemporalLayer && inSpatialLayer)) readBits(r, f.bufferRemovalTimeLength);
    }
  }
  // A shown key frame refreshes every slot, so its flags are not coded.
  const uint32_t refreshFrameFlags = frameType == kKeyFrame && showFrame ? kAllFrames : readBits(r, 8);
  if (refreshFrameFlags != kAllFrames && errorResilient && f.orderHintBits > 0) {
    for (uint32_t i = 0; i < kReferenceSlots; ++i) readBits(r, f.orderHintBits);  // ref_order_hint
  }
  const ModeInfoSize size = readFrameSize(r, sequence, frameSizeOverride);
  if (screenContentTools && size.upscaledWidthIsFrameWidth) readBits(r, 1);  // allow_intrabc
  if (!reduced && !disableCdfUpdate) readBits(r, 1);  // disable_frame_end_update_cdf
  if (r->error) return false;
  return readTileInfo(r, f.use128x128Superblock, size, layout);
}

}  // namespace

bool oxelFirstFrameTileLayout(const oxelROData* sample, oxelTileLayout* layout) {
  oxelROStream stream;
  oxelROStreamStart(&stream, sample, nullptr, nullptr);
  oxelSequenceHeader sequence;
  bool sequenceSeen = false;
  while (oxelROStreamRemainingBytes(&stream) > 0) {
    oxelObuHeader obu;
    if (!oxelObuReadHeader(&stream, &obu)) return false;
    const uint8_t* payload = oxelROStreamCurrent(&stream);
    if (obu.type == kObuSequenceHeader) {
      if (!oxelSequenceHeaderParseObu(&sequence, payload, obu.payloadSize)) return false;
      sequenceSeen = true;
    } else if (obu.type == kObuFrame || obu.type == kObuFrameHeader) {
      // The first frame settles the answer either way; later frames are not tried.
      return sequenceSeen && readIntraFrameTileLayout(sequence, obu, payload, layout);
    }
    if (!oxelROStreamSkip(&stream, obu.payloadSize)) return false;
  }
  return false;
}

}  // namespace oxel
