#ifndef OXEL_DECODE_DECODER_DATA_H
#define OXEL_DECODE_DECODER_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "codec/codec.h"
#include "core/array.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"
#include "parse/grid.h"
#include "parse/meta.h"
#include "parse/track.h"

namespace oxel {

// What one codec instance decodes.
struct oxelCodecDecodeInput {
  oxelArray samples;  // oxelDecodeSample
  bool allLayers;     // deliver spatial layers one by one
  oxelItemCategory itemCategory;
  // Layers cut by the sizes of an 'a1lx' property, each checked against the
  // coded data before it is decoded.
  bool checkLayers;
  // The sizes do not fit the item: the layers can only come from the coded
  // data (the samples stand for the whole item until then).
  bool layerSizesUnusable;
  uint32_t checkedLayerCount;  // layers below this one were found sound
  // The sizes did not match the coded layers, which replaced them.
  bool layersFromCodedData;
};

// One codec's share of a picture.
struct oxelTile {
  oxelCodecDecodeInput* input;  // owned
  oxelCodecType codecType;
  oxelCodec* codec;  // owned unless it is data->codec or data->codecAlpha
  oxelImage* image;  // owned
  uint32_t width;    // the size the decoded picture must have
  uint32_t height;
  uint8_t operatingPoint;
};

struct oxelTileInfo {
  uint32_t tileCount;
  uint32_t decodedTileCount;
  uint32_t firstTileIndex;
  oxelImageGrid grid;  // rows 0: not a grid
};

// A position in a sample table's time-to-sample entries.
struct oxelTimingCursor {
  const oxelSampleTable* table;  // null: not positioned
  uint32_t entry;
  uint64_t firstSample;  // first sample of entry
  uint64_t pts;          // presentation time of firstSample, in timescale units
};

// The public header names this record; it is defined here, at global scope,
// so that the decoder's pointer and ours are one type.
}  // namespace oxel

struct oxelDecoderData {
  oxel::oxelMeta* meta;
  oxel::oxelArray tracks;  // oxelTrack
  oxel::oxelArray tiles;   // oxelTile: colour tiles first, then alpha, then gain map
  oxel::oxelTileInfo tileInfos[oxel::OXEL_ITEM_CATEGORY_COUNT];
  oxelDecoderSource source;
  oxel::oxelCodec* codec;
  oxel::oxelCodec* codecAlpha;
  uint8_t majorBrand[4];
  oxel::oxelArray compatibleBrands;  // 4-byte brands
  oxelDiagnostics* diag;
  const oxel::oxelSampleTable* sourceSampleTable;
  bool cicpSet;
  // The alpha grid an earlier reset derived from per-tile alpha planes, so
  // that a later reset recognises its tiles instead of seeing a conflict.
  uint32_t derivedAlphaItemID;
  // Where the last timing query ended in the time-to-sample table, so that
  // timing frame after frame costs constant time each.
  oxel::oxelTimingCursor timingCursor;
};

namespace oxel {


// Creates the parse state with an empty meta and empty track and tile lists.
oxelDecoderData* oxelDecoderDataCreate(oxelDiagnostics* diag);
void oxelDecoderDataDestroy(oxelDecoderData* data);

inline oxelTile* oxelDecoderDataTile(const oxelDecoderData* data, uint32_t i) {
  return oxelArrayAt<oxelTile>(&data->tiles, i);
}

// True when every category has decoded all its tiles: the current frame is
// whole (also before the first frame, when no tile has started).
inline bool oxelDecoderDataFrameComplete(const oxelDecoderData* data) {
  for (const oxelTileInfo& info : data->tileInfos)
    if (info.decodedTileCount != info.tileCount) return false;
  return true;
}

// Appends a tile with an empty image and decode input; null when memory runs
// out (nothing is left behind then).
oxelTile* oxelDecoderDataCreateTile(oxelDecoderData* data, oxelCodecType codecType, uint32_t width,
                                    uint32_t height, uint8_t operatingPoint);

// Destroys every tile, resets the tile counts and drops the shared codecs.
void oxelDecoderDataClearTiles(oxelDecoderData* data);

// Destroys every codec and frees the tiles' pictures; tiles and samples stay.
void oxelDecoderDataFlush(oxelDecoderData* data);

void oxelCodecDecodeInputDestroy(oxelCodecDecodeInput* input);

// Reads bytes of an item: on OK span points at item byte offset and holds
// size bytes (every remaining byte when size is 0 or larger). The span stays
// valid until the item is read again or destroyed.
oxelResult oxelDecoderItemRead(oxelDecoderItem* item, oxelIO* io, oxelROData* span, size_t offset,
                               size_t size, oxelDiagnostics* diag);

// Makes sample->data hold the sample's first partialByteCount bytes (all of
// them when that is 0 or not smaller than its size).
oxelResult oxelDecodeSamplePrepare(oxelDecoder* decoder, oxelDecodeSample* sample, size_t partialByteCount);

// Fills a decode input from an image item: one sample for the whole item, or
// one per layer of a layered item.
oxelResult oxelDecodeInputFillFromItem(oxelCodecDecodeInput* input, oxelDecoderItem* item,
                                       bool allowProgressive, uint32_t imageCountLimit, uint64_t sizeHint,
                                       oxelDiagnostics* diag);

// Checks layer index of an input with checkLayers, once its sample has been
// prepared: it must be whole OBUs holding exactly one frame. When it is not,
// the samples are cut again from the OBUs of the whole item (reading it; a
// reader's result is passed on) and sample index is prepared again.
// OXEL_RESULT_BMFF_PARSE_FAILED when the coded data does not split into as
// many layers, or would change a layer already decoded.
oxelResult oxelDecodeInputCheckLayer(oxelDecoder* decoder, oxelCodecDecodeInput* input, uint32_t index);

}  // namespace oxel

#endif
