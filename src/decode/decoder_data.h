#ifndef OXEL_DECODE_DECODER_DATA_H
#define OXEL_DECODE_DECODER_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "codec/codec.h"
#include "core/array.h"
#include "core/decode_sample.h"
#include "decode/settings.h"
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
  // Tiles (columns x rows) of the first frame the input's codec decodes,
  // read once from its headers: neither AV1 decoder gains from threads
  // beyond the tiles of a frame. 0 when the headers do not tell.
  uint32_t codedTileCount;
  bool codedTileCountRead;
};

// One codec's share of a picture.
struct oxelTile {
  oxelCodecDecodeInput* input;  // owned
  oxelCodecType codecType;
  // Owned unless it is data->codec or data->codecAlpha; null when the tile's
  // category decodes with a pool.
  oxelCodec* codec;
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
  // A still's grid whose tiles all ask the same of their codec: the tiles
  // are decoded by a pool of codecs, one per tile decoded at once, made when
  // the tiles are decoded and destroyed once they are all placed (nothing
  // borrows from them then: the canvas holds copies).
  bool pooled;
  oxelCodec** pool;  // owned, poolSize codecs; null when there is none
  uint32_t poolSize;
};

// A position in a sample table's time-to-sample entries.
struct oxelTimingCursor {
  const oxelSampleTable* table;  // null: not positioned
  uint32_t entry;
  uint64_t firstSample;  // first sample of entry
  uint64_t pts;          // presentation time of firstSample, in timescale units
};

// Bytes of an item read so far, from its first byte: filled of them hold
// data (bytes.size may be larger). Gathering more may move owned bytes, so
// spans into them last only until the next read.
struct ItemPayload {
  oxelRWData bytes;
  size_t filled;
  bool owned;
  bool partial;
};

// What the decoder keeps of one item beside the parsed record, which it
// never edits. Kept from reset to reset, like the bytes already read.
struct ItemState {
  ItemPayload payload;
  // The size the decoder gives the item: its 'ispe' when it is usable
  // (checked by the parse); an alpha plane without one takes the size of
  // the colour image it was chosen for.
  uint32_t width;
  uint32_t height;
  // Its decode input was cut into layers (for a colour grid: every tile's).
  bool progressive;
};

// The states of one meta box's items, in the order of its items.
struct ItemStateTable {
  const oxelMeta* meta;
  ItemState* states;  // owned
  uint32_t count;
};

// The public header names this record; it is defined here, at global scope,
// so that the decoder's pointer and ours are one type.
}  // namespace oxel

struct oxelDecoderData {
  // The file's meta box as parsed; read-only (an empty one until it is met).
  const oxel::oxelMeta* meta;
  oxel::oxelArray tracks;  // oxelTrack
  // ItemStateTable: one per meta box with items, the file's and the tracks'.
  oxel::oxelArray itemStates;
  oxel::oxelArray tiles;  // oxelTile: colour tiles first, then alpha, then gain map
  oxel::oxelTileInfo tileInfos[oxel::OXEL_ITEM_CATEGORY_COUNT];
  oxelDecoderSource source;
  oxel::oxelCodec* codec;
  oxel::oxelCodec* codecAlpha;
  uint8_t majorBrand[4];
  oxel::oxelArray compatibleBrands;  // 4-byte brands
  oxelDiagnostics* diag;
  oxel::DecoderSettings settings;  // the caller's settings, copied where they are read
  const oxel::oxelSampleTable* sourceSampleTable;
  bool cicpSet;
  // The codecs of the current tiles exist (a pool may still be made later).
  bool codecsCreated;
  // A still's colour codec could not drop its context alone (its planes
  // live there): such a codec pays for its threads at each context it opens,
  // so the other categories decode on a smaller share of the threads.
  bool colorCodecCannotRelease;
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

// Destroys the pool of a category, if it has one.
void oxelTileInfoDropPool(oxelTileInfo* info);

void oxelCodecDecodeInputDestroy(oxelCodecDecodeInput* input);

// Gives every item of the file's meta box and of the tracks' a state, once
// parsing has ended (whether it succeeded or not); items that have one keep it.
oxelResult prepareItemStates(oxelDecoderData* data, oxelDiagnostics* diag);

// The decoder's state of an item, or null when none was prepared.
ItemState* itemStateOf(const oxelDecoderData* data, const oxelDecoderItem* item);

// Reads bytes of an item into its state's payload: on OK span points at
// item byte offset and holds size bytes (every remaining byte when size is 0
// or larger). The span stays valid until the item is read again or the
// parse state is destroyed.
oxelResult oxelDecoderItemRead(oxelDecoderData* data, const oxelDecoderItem* item, oxelIO* io, oxelROData* span,
                               size_t offset, size_t size, oxelDiagnostics* diag);

// Makes sample->data hold the sample's first partialByteCount bytes (all of
// them when that is 0 or not smaller than its size).
oxelResult oxelDecodeSamplePrepare(oxelDecoder* decoder, oxelDecodeSample* sample, size_t partialByteCount);

// Fills a decode input from an image item: one sample for the whole item, or
// one per layer of a layered item. *progressive says whether the item is
// layered, once that is known.
oxelResult oxelDecodeInputFillFromItem(oxelCodecDecodeInput* input, const oxelDecoderItem* item, bool* progressive,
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
