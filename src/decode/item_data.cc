/*
 * Owns the parse state and moves coded bytes from the reader to the samples the codecs take. Each
 * item has a state record, found through its meta box; reading an item gathers its bytes there
 * from the first one on, by pointing into the source or by building a copy. Filling a decode input
 * cuts an item into samples that are only ranges, and preparing a sample turns its range into
 * bytes. Shared codecs belong to the parse state, so tiles pointing at them are handled before
 * those codecs are dropped. Item states must be prepared before an item is read.
 */
#include <inttypes.h>
#include <string.h>

#include "core/diag.h"
#include "decode/decoder_data.h"
#include "io/read.h"

namespace oxel {
namespace {

// A tile may point at one of the two shared codecs; those are left for dropSharedCodecs, or they
// would be destroyed twice. The test compares with the pointers in data, so it must run while
// these are still set.
void destroyTile(oxelDecoderData* data, oxelTile* tile) {
  if (tile->input) oxelCodecDecodeInputDestroy(tile->input);
  if (tile->codec != data->codec && tile->codec != data->codecAlpha) oxelCodecDestroy(tile->codec);
  if (tile->image) oxelImageDestroy(tile->image);
  memset(tile, 0, sizeof(*tile));
}

void dropSharedCodecs(oxelDecoderData* data) {
  oxelCodecDestroy(data->codec);
  oxelCodecDestroy(data->codecAlpha);
  data->codec = nullptr;
  data->codecAlpha = nullptr;
  for (oxelTileInfo& info : data->tileInfos) {
    oxelTileInfoDropPool(&info);
    info.pooled = false;
  }
  data->codecsCreated = false;
  data->colorCodecCannotRelease = false;
}

// Grows the item's buffer to hold at least needed bytes, never beyond the
// item's size. Storage follows the bytes that really arrived, so a declared
// size alone cannot make the decoder reserve gigabytes.
oxelResult reservePayload(ItemPayload* payload, const oxelDecoderItem* item, size_t needed) {
  if (payload->bytes.size >= needed) return OXEL_RESULT_OK;
  // Doubling keeps an item of many small extents from being copied at each one. Holding 1000 bytes
  // and needing 1200 gives 2000, or 1500 when the item has just 1500; the cap never falls below
  // needed, since the caller gathers no more than the item's size.
  size_t grown = payload->bytes.size * 2;
  if (grown < needed) grown = needed;
  if (grown > item->size) grown = item->size;
  return oxelRWDataRealloc(&payload->bytes, grown);
}

void destroyItemStates(oxelArray* tables) {
  for (uint32_t t = 0; t < tables->count; ++t) {
    ItemStateTable* table = oxelArrayAt<ItemStateTable>(tables, t);
    for (uint32_t i = 0; i < table->count; ++i) {
      ItemPayload& payload = table->states[i].payload;
      // A payload that is not owned points into the reader's memory or an 'idat', which is not
      // this record's to free.
      if (payload.owned) oxelRWDataFree(&payload.bytes);
    }
    oxelFree(table->states);
  }
  oxelArrayDestroy(tables);
}

// A meta box without items gets no table, and one that has a table keeps it, bytes already read
// included, so a repeated call changes nothing.
oxelResult prepareItemStatesOf(oxelArray* tables, const oxelMeta* meta, oxelDiagnostics* diag) {
  const uint32_t count = oxelMetaItemCount(meta);
  if (count == 0) return OXEL_RESULT_OK;
  for (uint32_t t = 0; t < tables->count; ++t)
    if (oxelArrayAt<ItemStateTable>(tables, t)->meta == meta) return OXEL_RESULT_OK;
  auto* states = static_cast<ItemState*>(oxelAlloc(sizeof(ItemState) * count));
  auto* table = states ? static_cast<ItemStateTable*>(oxelArrayPush(tables)) : nullptr;
  if (!table) {
    oxelFree(states);
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the state of %u items", count);
  }
  memset(states, 0, sizeof(ItemState) * count);
  *table = {meta, states, count};
  return OXEL_RESULT_OK;
}

}  // namespace

oxelDecoderData* oxelDecoderDataCreate(oxelDiagnostics* diag) {
  auto* data = static_cast<oxelDecoderData*>(oxelAlloc(sizeof(oxelDecoderData)));
  if (!data) return nullptr;
  // The zeroes matter on the failure path below: oxelDecoderDataDestroy then finds counts of 0 for
  // the lists not yet made.
  memset(data, 0, sizeof(*data));
  data->diag = diag;
  oxelArrayInit(&data->compatibleBrands, 4);
  oxelArrayInit(&data->itemStates, sizeof(ItemStateTable));
  data->meta = oxelMetaCreate();
  if (!data->meta || !oxelArrayCreate(&data->tracks, sizeof(oxelTrack), 2) ||
      !oxelArrayCreate(&data->tiles, sizeof(oxelTile), 8)) {
    oxelDecoderDataDestroy(data);
    return nullptr;
  }
  return data;
}

void oxelDecoderDataDestroy(oxelDecoderData* data) {
  if (!data) return;
  destroyItemStates(&data->itemStates);
  oxelMetaDestroy(data->meta);
  oxelTrackListDestroy(&data->tracks);
  oxelDecoderDataClearTiles(data);
  oxelArrayDestroy(&data->tiles);
  oxelArrayDestroy(&data->compatibleBrands);
  oxelFree(data);
}

// The tile takes ownership of the image and the input only once all three allocations have worked;
// no codec is assigned here.
oxelTile* oxelDecoderDataCreateTile(oxelDecoderData* data, oxelCodecType codecType, uint32_t width,
                                    uint32_t height, uint8_t operatingPoint) {
  oxelImage* image = oxelImageCreateEmpty();
  auto* input = static_cast<oxelCodecDecodeInput*>(oxelAlloc(sizeof(oxelCodecDecodeInput)));
  oxelTile* tile = (image && input) ? static_cast<oxelTile*>(oxelArrayPush(&data->tiles)) : nullptr;
  if (!tile) {
    if (image) oxelImageDestroy(image);
    oxelFree(input);
    return nullptr;
  }
  memset(input, 0, sizeof(*input));
  oxelArrayInit(&input->samples, sizeof(oxelDecodeSample));
  tile->input = input;
  tile->codecType = codecType;
  tile->image = image;
  tile->width = width;
  tile->height = height;
  tile->operatingPoint = operatingPoint;
  return tile;
}

void oxelDecoderDataClearTiles(oxelDecoderData* data) {
  for (uint32_t i = 0; i < data->tiles.count; ++i) destroyTile(data, oxelDecoderDataTile(data, i));
  data->tiles.count = 0;
  for (oxelTileInfo& info : data->tileInfos) {
    info.tileCount = 0;
    info.decodedTileCount = 0;
  }
  dropSharedCodecs(data);
}

void oxelDecoderDataFlush(oxelDecoderData* data) {
  for (uint32_t i = 0; i < data->tiles.count; ++i) {
    oxelTile* tile = oxelDecoderDataTile(data, i);
    if (tile->image) oxelImageFreePlanes(tile->image, OXEL_PLANES_ALL);
    if (tile->codec != data->codec && tile->codec != data->codecAlpha) oxelCodecDestroy(tile->codec);
    // Nulled for the shared codecs too: dropSharedCodecs destroys them next, and the tile must not
    // keep pointing there.
    tile->codec = nullptr;
  }
  for (oxelTileInfo& info : data->tileInfos) info.decodedTileCount = 0;
  dropSharedCodecs(data);
}

void oxelTileInfoDropPool(oxelTileInfo* info) {
  for (uint32_t i = 0; i < info->poolSize; ++i) oxelCodecDestroy(info->pool[i]);
  oxelFree(info->pool);
  info->pool = nullptr;
  info->poolSize = 0;
}

// Only samples with ownsData hold a block of their own; item samples point into their item's
// payload, which the item states look after.
void oxelCodecDecodeInputDestroy(oxelCodecDecodeInput* input) {
  for (uint32_t i = 0; i < input->samples.count; ++i) {
    oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&input->samples, i);
    if (sample->ownsData) oxelRWDataFree(&sample->data);
  }
  oxelArrayDestroy(&input->samples);
  oxelFree(input);
}

oxelResult prepareItemStates(oxelDecoderData* data, oxelDiagnostics* diag) {
  oxelResult result = prepareItemStatesOf(&data->itemStates, data->meta, diag);
  for (uint32_t i = 0; i < data->tracks.count && result == OXEL_RESULT_OK; ++i) {
    const oxelTrack* track = oxelArrayAt<const oxelTrack>(&data->tracks, i);
    if (track->meta) result = prepareItemStatesOf(&data->itemStates, track->meta, diag);
  }
  return result;
}

// Finds the table by meta pointer, because an item ID is looked up within one meta box, then the
// record by position. An index at or past the table's count gives null too.
ItemState* itemStateOf(const oxelDecoderData* data, const oxelDecoderItem* item) {
  for (uint32_t t = 0; t < data->itemStates.count; ++t) {
    const ItemStateTable* table = oxelArrayAt<const ItemStateTable>(&data->itemStates, t);
    if (table->meta != item->meta) continue;
    const int64_t index = oxelMetaItemIndexOf(table->meta, item->id);
    return index >= 0 && index < table->count ? &table->states[index] : nullptr;
  }
  return nullptr;
}

// An answer comes from a complete item, from a prefix that is already long enough, or from a new
// pass over the extents. An item of 1000 bytes asked for 300 at offset 200 gathers bytes 0 to 499
// and stays partial; a later request for 100 at offset 100 is then met from them.
oxelResult oxelDecoderItemRead(oxelDecoderData* data, const oxelDecoderItem* item, oxelIO* io, oxelROData* span,
                               size_t offset, size_t size, oxelDiagnostics* diag) {
  ItemState* state = itemStateOf(data, item);
  if (!state) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID %u was read before its state was made", item->id);
  ItemPayload* payload = &state->payload;
  if (payload->bytes.data && !payload->partial) {
    if (offset >= payload->filled) {
      return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "Item ID %u read has overflowing offset", item->id);
    }
    // Exactly the bytes asked for, as on the gathering path below.
    const size_t available = payload->filled - offset;
    span->data = payload->bytes.data + offset;
    span->size = (size == 0 || size > available) ? available : size;
    return OXEL_RESULT_OK;
  }
  if (item->extents.count == 0) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "Item ID %u has zero extents", item->id);
  }
  const oxelRWData* idat = nullptr;
  if (item->storedInIdat) {
    idat = &item->meta->idat;
    if (idat->size == 0) {
      return fail(diag, OXEL_RESULT_NO_CONTENT,
                  "Item ID %u is stored in an idat, but no associated idat box was found", item->id);
    }
  }
  if (io->sizeHint && io->sizeHint < item->size) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA,
                "Item ID %u reported size failed size hint sanity check. Truncated data?", item->id);
  }
  if (offset >= item->size) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "Item ID %u read has overflowing offset", item->id);
  }
  size_t wanted = item->size - offset;
  if (size != 0 && size < wanted) wanted = size;
  // The item is always gathered from its first byte.
  const size_t toGather = offset + wanted;
  if (payload->bytes.data && toGather <= payload->filled) {
    // An earlier, longer read (a later layer) already holds these bytes.
    span->data = payload->bytes.data + offset;
    span->size = wanted;
    return OXEL_RESULT_OK;
  }

  // Pointing into the source works only for one unbroken run whose memory outlives the read: a
  // single extent in an 'idat' or in a persistent reader. Anything else is gathered into an owned
  // copy.
  const bool direct = item->extents.count == 1 && (idat || io->persistent);
  if (!direct) {
    // Dropping the borrowed pointer first keeps reservePayload from freeing, and the copy from
    // overwriting, memory the item does not own.
    if (payload->bytes.data && !payload->owned) {
      // An earlier direct read pointed into the source; start an owned copy.
      payload->bytes = {nullptr, 0};
      payload->filled = 0;
    }
    payload->owned = true;
  }
  // Set before the gathering so that a failure midway leaves the item marked incomplete, and the
  // next call does not take the first shortcut.
  payload->partial = true;

  // Each pass starts again at the first extent and rewrites bytes gathered before. With extents of
  // 300 and 700 bytes and 500 to gather, the loop takes 300, then 200, and ends with remaining at
  // 0.
  size_t remaining = toGather;
  size_t written = 0;
  for (uint32_t i = 0; i < item->extents.count && remaining > 0; ++i) {
    const oxelExtent* extent = oxelArrayAt<oxelExtent>(&item->extents, i);
    const size_t n = extent->size < remaining ? extent->size : remaining;
    const uint8_t* bytes;
    if (idat) {
      if (extent->offset > idat->size) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID %u has impossible extent offset in idat buffer", item->id);
      }
      // Comparing the size with what is left after the offset avoids adding the two, which could
      // wrap.
      if (extent->size > idat->size - extent->offset) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID %u has impossible extent size in idat buffer", item->id);
      }
      bytes = idat->data + extent->offset;
    } else {
      if (io->sizeHint && extent->offset > io->sizeHint) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID %u extent offset failed size hint sanity check. Truncated data?", item->id);
      }
      oxelROData got;
      const oxelResult result = oxelIORead(io, extent->offset, n, &got, diag);
      if (result != OXEL_RESULT_OK) return result;
      if (got.size < n) {
        return fail(diag, OXEL_RESULT_TRUNCATED_DATA,
                    "Item ID %u tried to read %zu bytes, but only received %zu bytes", item->id, n, got.size);
      }
      bytes = got.data;
    }
    if (direct) {
      // The cast only fits the pointer into the buffer type; owned stays false on this path, so
      // destroying the states does not free it.
      payload->bytes.data = const_cast<uint8_t*>(bytes);
      payload->bytes.size = n;
    } else {
      const oxelResult result = reservePayload(payload, item, written + n);
      if (result != OXEL_RESULT_OK) return result;
      memcpy(payload->bytes.data + written, bytes, n);
    }
    written += n;
    remaining -= n;
  }
  if (remaining > 0) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "Item ID %u has %zu unexpected trailing bytes", item->id, remaining);
  }
  span->data = payload->bytes.data + offset;
  span->size = wanted;
  payload->filled = toGather;
  payload->partial = toGather != item->size;
  return OXEL_RESULT_OK;
}

oxelResult oxelDecodeSamplePrepare(oxelDecoder* decoder, oxelDecodeSample* sample, size_t partialByteCount) {
  // An item sample points into its item's payload, which a read of another
  // sample of the item (a later layer) may have moved: it is found again
  // every time, at no cost once the item holds its bytes.
  if (sample->itemID == 0 && sample->data.size != 0 && !sample->partialData) return OXEL_RESULT_OK;
  size_t n = sample->size;
  if (partialByteCount != 0 && partialByteCount < n) n = partialByteCount;
  oxelIO* io = decoder->io;
  if (sample->itemID != 0) {
    const oxelDecoderItem* item = oxelMetaItem(decoder->data->meta, sample->itemID);
    if (!item) {
      return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "A sample names item ID %u, which does not exist",
                  sample->itemID);
    }
    // Checked before the cast to size_t, which may be 32 bits wide and would then silently drop
    // the upper half.
    if (sample->offset > UINT32_MAX) {
      return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Sample offset %" PRIu64 " lies past item ID %u",
                  sample->offset, item->id);
    }
    oxelROData span;
    const oxelResult result =
        oxelDecoderItemRead(decoder->data, item, io, &span, static_cast<size_t>(sample->offset), n, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    if (sample->ownsData) oxelRWDataFree(&sample->data);
    sample->data.data = const_cast<uint8_t*>(span.data);
    sample->data.size = span.size;
    sample->ownsData = 0;
    // A prefix read from an item already complete in memory is still only a
    // prefix of the sample, so the sample's own length decides.
    sample->partialData = span.size < sample->size;
    return OXEL_RESULT_OK;
  }
  // An itemID of 0 leads here: the offset then counts from the start of the file, not from an
  // item's first byte.
  if (io->sizeHint && sample->offset > io->sizeHint) {
    return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                "Sample at offset %" PRIu64 " starts past the end of the file (%" PRIu64 " bytes)", sample->offset,
                io->sizeHint);
  }
  oxelROData span;
  const oxelResult result = oxelIORead(io, sample->offset, n, &span, &decoder->diag);
  if (result != OXEL_RESULT_OK) return result;
  if (span.size < n) {
    return fail(&decoder->diag, OXEL_RESULT_TRUNCATED_DATA,
                "Sample at offset %" PRIu64 " tried to read %zu bytes, but only received %zu bytes", sample->offset, n,
                span.size);
  }
  if (io->persistent) {
    if (sample->ownsData) oxelRWDataFree(&sample->data);
    sample->data.data = const_cast<uint8_t*>(span.data);
    sample->data.size = n;
    sample->ownsData = 0;
  } else {
    // A borrowed pointer is cleared first because oxelRWDataSet frees or reuses the block it
    // finds, which must be the sample's own.
    if (!sample->ownsData) sample->data = {nullptr, 0};
    const oxelResult copied = oxelRWDataSet(&sample->data, span.data, n);
    if (copied != OXEL_RESULT_OK) return copied;
    sample->ownsData = 1;
  }
  sample->partialData = n != sample->size;
  return OXEL_RESULT_OK;
}

// Reads no coded bytes: it records offsets and sizes, which oxelDecodeSamplePrepare turns into
// data later. The result is a single sample unless the item has layer sizes, selects no layer and
// allowProgressive is set; then there is one sample per layer.
oxelResult oxelDecodeInputFillFromItem(oxelCodecDecodeInput* input, const oxelDecoderItem* item, bool* progressive,
                                       bool allowProgressive, uint32_t imageCountLimit, uint64_t sizeHint,
                                       oxelDiagnostics* diag) {
  if (sizeHint && sizeHint < item->size) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Exceeded oxelIO's sizeHint, possibly truncated data");
  }
  const oxelProperty* a1lx = oxelItemPropertyFind(item, "a1lx");
  const oxelProperty* lsel = oxelItemPropertyFind(item, "lsel");
  // A layerID of 0xFFFF counts as no selection, as if the property were absent; any other value
  // above 3 is refused.
  const bool selectsLayer = lsel && lsel->u.lsel.layerID != 0xFFFF;
  if (selectsLayer && lsel->u.lsel.layerID > 3) {
    return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID %u selects layer %u of at most 4", item->id,
                unsigned{lsel->u.lsel.layerID});
  }

  struct Layer {
    size_t offset;
    size_t size;
    uint8_t spatialID;
    bool sync;
  };
  Layer layers[4];
  uint32_t layerCount = 0;
  *progressive = false;

  if (!a1lx) {
    layers[layerCount++] = {0, item->size, selectsLayer ? static_cast<uint8_t>(lsel->u.lsel.layerID)
                                                        : OXEL_SPATIAL_ID_UNSET, true};
    input->allLayers = selectsLayer;
  } else {
    // Sizes until the first 0; the remaining bytes are one more layer.
    size_t sizes[4];
    uint32_t count = 0;
    int misfit = -1;  // the first size that leaves no bytes for the layers after it
    size_t remaining = item->size;
    // With an item of 1000 bytes, sizes 300, 200, 0 give layers of 300, 200 and 500. Sizes 300,
    // 800 do not fit, as 800 is not below the 700 left: misfit becomes 1, remaining stays at 700,
    // and counting goes on so that the number of layers is still known.
    for (int i = 0; i < 3; ++i) {
      const uint32_t layerSize = a1lx->u.a1lx.layerSize[i];
      if (layerSize == 0) break;
      if (misfit < 0 && layerSize >= remaining) misfit = i;
      if (misfit < 0) remaining -= layerSize;
      sizes[count++] = layerSize;
    }
    sizes[count++] = remaining;
    if (selectsLayer) {
      if (misfit >= 0) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "a1lx layer index [%d] does not fit in item size", misfit);
      }
      const uint32_t layerID = lsel->u.lsel.layerID;
      if (layerID >= count) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "lsel property requests layer index [%u] which isn't present in a1lx property ([%u] layers)",
                    layerID, count);
      }
      // The sample runs from byte 0 so that it includes the layers before the chosen one: with
      // layers of 300, 200 and 500 bytes, selecting layer 1 gives 500 bytes.
      size_t upTo = 0;
      for (uint32_t i = 0; i <= layerID; ++i) upTo += sizes[i];
      layers[layerCount++] = {0, upTo, static_cast<uint8_t>(layerID), true};
      input->allLayers = true;
    } else {
      *progressive = true;
      if (!allowProgressive) {
        // Decoded whole, the item does not depend on its layer sizes.
        layers[layerCount++] = {0, item->size, OXEL_SPATIAL_ID_UNSET, true};
      } else {
        if (imageCountLimit && count > imageCountLimit) {
          return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Exceeded oxelDecoder's imageCountLimit (progressive)");
        }
        input->allLayers = true;
        // The count is 1 when the first stored size is 0; the one layer is then the whole item and
        // has no cut to check.
        input->checkLayers = count > 1;
        // Sizes that do not fit leave the layers to be found in the coded
        // data; until then every sample stands for the whole item.
        input->layerSizesUnusable = misfit >= 0;
        size_t offset = 0;
        for (uint32_t i = 0; i < count; ++i) {
          if (misfit >= 0) {
            layers[layerCount++] = {0, item->size, OXEL_SPATIAL_ID_UNSET, i == 0};
            continue;
          }
          layers[layerCount++] = {offset, sizes[i], OXEL_SPATIAL_ID_UNSET, i == 0};
          offset += sizes[i];
        }
      }
    }
  }
  // When memory runs out, the samples already pushed stay in input and go with it. A nonzero
  // itemID is what makes oxelDecodeSamplePrepare treat the offset as relative to the item.
  for (uint32_t i = 0; i < layerCount; ++i) {
    auto* sample = static_cast<oxelDecodeSample*>(oxelArrayPush(&input->samples));
    if (!sample) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the samples of item ID %u", item->id);
    sample->itemID = item->id;
    sample->offset = layers[i].offset;
    sample->size = layers[i].size;
    sample->spatialID = layers[i].spatialID;
    sample->sync = layers[i].sync;
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel
