// The choice of what to decode: the primary item with its alpha plane (an
// auxiliary item, or a grid derived from the alpha planes of the colour
// tiles) and gain map, or the colour and alpha tracks; and the tiles that
// decode them. Built anew by every reset from the parsed records.
#include <inttypes.h>
#include <string.h>

#include "core/diag.h"
#include "core/owners.h"
#include "decode/decoder_data.h"
#include "decode/select.h"
#include "parse/grid.h"
#include "parse/tone_map.h"

namespace oxel {
namespace detail {
namespace {

// Fills one category of the selection from an item of the file. The chosen image holds pointers
// into the parsed item and its state, not copies, so it is good as long as those records are.
oxelResult chooseItem(const oxelDecoderData* data, ChosenImage* chosen, const oxelDecoderItem* item,
                      oxelCodecType codecType, oxelDiagnostics* diag) {
  chosen->state = itemStateOf(data, item);
  if (!chosen->state) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID %u was chosen without a state", item->id);
  chosen->item = item;
  chosen->id = item->id;
  // The type points at the item's own four bytes, which is why messages here print such types with
  // '%.4s' and do not rely on a terminator.
  chosen->type = reinterpret_cast<const char*>(item->type);
  chosen->properties = PropertyList::ofItem(item);
  // Not checked here: a null av1C is left for validateItemProperties to deal with once the tiles
  // have been made.
  chosen->av1C = oxelItemPropertyFind(item, "av1C");
  chosen->codecType = codecType;
  return OXEL_RESULT_OK;
}

// The brands lie back to back, four bytes apiece, so brand i starts at byte i * 4: the third one
// (i = 2) covers bytes 8 to 11.
bool hasCompatibleBrand(const oxelDecoderData* data, const char* brand) {
  for (uint32_t i = 0; i < data->compatibleBrands.count; ++i)
    if (oxelBoxTypeIs(oxelArrayAt<uint8_t>(&data->compatibleBrands, 0) + size_t{i} * 4, brand)) return true;
  return false;
}

// An item without an auxC property gives false, as does one whose auxiliary type is not an alpha
// URN.
bool hasAlphaAuxC(const oxelDecoderItem* item) {
  const oxelProperty* auxC = oxelItemPropertyFind(item, "auxC");
  return auxC && oxelIsAlphaURN(auxC->u.auxC.auxType);
}

// Both tests are needed: 'auxl' says that the item belongs to the given image, but auxiliaries of
// other kinds use the same reference, and the URN tells alpha from those.
bool isAlphaAuxiliary(const oxelDecoderItem* item, uint32_t id) {
  return oxelItemRefersTo(item, "auxl", id) && hasAlphaAuxC(item);
}

// Covers the two forms that selectImageItem can handle; a type added here needs a branch there
// too, or it ends in the internal error at its end.
bool isImageType(const uint8_t type[4]) { return oxelBoxTypeIs(type, "av01") || oxelBoxTypeIs(type, "grid"); }

// Number of 'dimg' inputs of an item, and whether one of them is coded AV1.
void countInputs(const oxelMeta* meta, uint32_t id, uint32_t* count, bool* anyAV1) {
  *count = 0;
  *anyAV1 = false;
  // Inputs are found from the input's side: an item names its consumer in inputOf, so the whole
  // item list has to be walked.
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->inputOf != id) continue;
    ++*count;
    if (oxelBoxTypeIs(item->type, "av01")) *anyAV1 = true;
  }
}

// Reads and checks the grid payload of a 'grid' item, or takes an 'av01'
// item as it is; delivers the codec type.
oxelResult selectImageItem(oxelDecoder* decoder, const oxelDecoderItem* item, oxelImageGrid* grid,
                           oxelCodecType* codecType) {
  // For an 'av01' item the grid is left untouched. Its rows then stay at the zero that reset
  // wrote, and prepareCategory takes zero rows to mean that there is no grid to order or check.
  if (oxelBoxTypeIs(item->type, "grid")) {
    oxelROData payload;
    oxelResult result = oxelDecoderItemRead(decoder->data, item, decoder->io, &payload, 0, 0, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    const DecoderSettings& settings = decoder->data->settings;
    result = oxelParseImageGridPayload(grid, payload.data, payload.size, settings.imageSizeLimit,
                                       settings.imageDimensionLimit, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    uint32_t inputCount;
    bool anyAV1;
    countInputs(item->meta, item->id, &inputCount, &anyAV1);
    // The layout in the payload and the item references are separate sources and must agree: 2
    // rows by 3 columns need exactly 6 inputs. Which cell an input fills is not looked at here.
    if (inputCount != grid->rows * grid->columns) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Grid image item ID %u has %u tiles, its layout needs %u x %u", item->id, inputCount, grid->rows,
                  grid->columns);
    }
    // One AV1 input is enough to settle the codec type at this point; checkGridTiles later looks
    // at the tiles one by one.
    if (!anyAV1) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID %u has no AV1 tile", item->id);
    }
    *codecType = OXEL_CODEC_TYPE_AV1;
    return OXEL_RESULT_OK;
  }
  if (oxelBoxTypeIs(item->type, "av01")) {
    *codecType = OXEL_CODEC_TYPE_AV1;
    return OXEL_RESULT_OK;
  }
  // The callers filter items with oxelDecoderItemShouldBeSkipped first, so getting here means that
  // filter and this function disagree about the image types; hence an internal error and not a
  // complaint about the file.
  return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID %u of type '%.4s' is not an image", item->id,
              reinterpret_cast<const char*>(item->type));
}

// Counts up from 1, because 0 stands for "no item" in fields such as inputOf and primaryItemID.
// With items 1, 2 and 4 present the result is 3.
uint32_t smallestUnusedItemID(const oxelMeta* meta) {
  uint32_t id = 1;
  while (oxelMetaItem(meta, id)) ++id;
  return id;
}

// Derives an alpha grid from per-tile alpha auxiliaries of a colour grid:
// its tiles are the alpha planes of the colour tiles, in cell order. Leaves
// alpha unchosen (no error) when some tile has no alpha plane.
oxelResult deriveAlphaGrid(oxelDecoder* decoder, const oxelDecoderItem* colorItem, const oxelImageGrid& colorGrid,
                           ChosenImage* alpha) {
  oxelDecoderData* data = decoder->data;
  const oxelMeta* meta = data->meta;
  const uint32_t itemCount = oxelMetaItemCount(meta);
  // Widened before multiplying, so that the product of two 32-bit values cannot wrap and make the
  // table smaller than the grid.
  const uint64_t cells = uint64_t{colorGrid.rows} * colorGrid.columns;
  if (cells == 0) return OXEL_RESULT_OK;

  // Alpha auxiliaries per item index, counted in one pass so that large
  // grids do not cost a scan of all items per tile.
  struct Auxiliary {
    const oxelDecoderItem* first;
    uint32_t count;
  };
  // One entry per position in the item list, not per item ID, since IDs may be sparse. With no
  // items one entry is still requested, which avoids an allocation of zero bytes.
  BlockOwner<Auxiliary> auxiliaries(
      static_cast<Auxiliary*>(oxelAlloc(sizeof(Auxiliary) * (itemCount ? itemCount : 1))));
  // One slot per grid cell, in cell order. On an early return the owner frees the table; on
  // success it passes to the chosen alpha image.
  BlockOwner<const oxelDecoderItem*> table(
      static_cast<const oxelDecoderItem**>(oxelAlloc(sizeof(const oxelDecoderItem*) * cells)));
  if (!auxiliaries.get() || !table.get()) {
    return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the alpha tiles of a grid");
  }
  // The zeros carry meaning: a count of 0 is a tile without alpha, and a null slot in the table is
  // a cell not yet filled.
  memset(auxiliaries.get(), 0, sizeof(Auxiliary) * (itemCount ? itemCount : 1));
  memset(table.get(), 0, sizeof(const oxelDecoderItem*) * cells);
  for (uint32_t i = 0; i < itemCount; ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (!hasAlphaAuxC(item)) continue;
    // An alpha plane may serve several items; it counts for each of them.
    for (uint32_t r = 0; r < oxelItemReferenceCount(item); ++r) {
      const oxelItemReference* reference = oxelItemReferenceAt(item, r);
      if (!oxelBoxTypeIs(reference->type, "auxl")) continue;
      // A negative index means that the reference names an ID with no item behind it; such a
      // reference is passed over and is not an error.
      const int64_t target = oxelMetaItemIndexOf(meta, reference->toID);
      if (target < 0) continue;
      Auxiliary& entry = auxiliaries.get()[target];
      // The first auxiliary is kept while the count goes on rising, so that the second loop can
      // tell one alpha plane from several. An ambiguity on an item that is no tile of this grid
      // does no harm.
      if (entry.count++ == 0) entry.first = item;
    }
  }

  uint32_t filled = 0;
  for (uint32_t i = 0; i < itemCount; ++i) {
    const oxelDecoderItem* tile = oxelMetaItemAt(meta, i);
    if (tile->inputOf != colorItem->id) continue;
    const Auxiliary& entry = auxiliaries.get()[i];
    // One tile without alpha leaves the whole grid without it, even if earlier tiles had theirs.
    // Nothing has been written to the alpha image yet, so it stays unchosen and the owners free
    // both blocks.
    if (entry.count == 0) return OXEL_RESULT_OK;
    if (entry.count > 1) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u has more than one alpha auxiliary",
                  tile->id);
    }
    const oxelDecoderItem* alphaTile = entry.first;
    // An item records a single consumer in inputOf. An alpha plane that already feeds another
    // derived image cannot also be a cell of this grid.
    if (alphaTile->inputOf != 0) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Alpha item ID %u of tile item ID %u is already the input of item ID %u", alphaTile->id, tile->id,
                  alphaTile->inputOf);
    }
    // Rejects an index outside the grid and a second tile for the same cell. In a 2 x 2 grid,
    // index 4 fails the first test, and a second tile with index 1 fails the other.
    if (tile->inputIndex >= cells || table.get()[tile->inputIndex]) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not one cell of the grid",
                  tile->id);
    }
    table.get()[tile->inputIndex] = alphaTile;
    ++filled;
  }
  // Accepted tiles have distinct cells within range, so reaching the full count proves that no
  // slot is null. The loop below depends on that when it reads the type of each slot.
  if (filled < cells) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID %u has %u tiles for %" PRIu64
                " cells", colorItem->id, filled, cells);
  }
  bool anyAV1 = false;
  for (uint32_t cell = 0; cell < cells; ++cell)
    if (oxelBoxTypeIs(table.get()[cell]->type, "av01")) anyAV1 = true;
  if (!anyAV1) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "The alpha tiles of grid item ID %u are not AV1",
                colorItem->id);
  }
  // Item and state stay unset, because no item of the file stands behind this image. Code that
  // handles the alpha category must test derived or state before using them.
  alpha->derived = true;
  alpha->id = smallestUnusedItemID(meta);
  alpha->type = "grid";
  alpha->codecType = OXEL_CODEC_TYPE_AV1;
  // Ownership of the table moves to the alpha image here, after the last check that can fail.
  alpha->tiles.reset(table.release());
  alpha->tileCount = static_cast<uint32_t>(cells);
  // The alpha plane takes over the colour layout. Its nonzero rows send prepareCategory through
  // the same ordering and checking of tiles as a grid read from the file.
  data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].grid = colorGrid;
  return OXEL_RESULT_OK;
}

// Fills the gain map category: finds the 'tmap' item whose base is the colour
// item and that an 'altr' group prefers, and reads its metadata.
oxelResult selectGainMap(oxelDecoder* decoder, Selection* selection) {
  oxelDecoderData* data = decoder->data;
  const oxelMeta* meta = data->meta;
  oxelDiagnostics* diag = &decoder->diag;
  oxelImage* image = decoder->image;
  const ChosenImage& color = selection->categories[OXEL_ITEM_CATEGORY_COLOR];
  const oxelDecoderItem* colorItem = color.item;
  const uint32_t itemCount = oxelMetaItemCount(meta);

  // Inputs of every item by position, gathered once: a file with many 'tmap'
  // items must not cost a scan of all items for each.
  struct Inputs {
    const oxelDecoderItem* byIndex[2];
    uint32_t count;
    bool duplicate;
  };
  BlockOwner<Inputs> inputs(static_cast<Inputs*>(oxelAlloc(sizeof(Inputs) * (itemCount ? itemCount : 1))));
  if (!inputs.get()) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the inputs of derived items");
  memset(inputs.get(), 0, sizeof(Inputs) * (itemCount ? itemCount : 1));
  for (uint32_t i = 0; i < itemCount; ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->inputOf == 0) continue;
    const int64_t target = oxelMetaItemIndexOf(meta, item->inputOf);
    if (target < 0) continue;
    Inputs& entry = inputs.get()[target];
    ++entry.count;
    // Just positions 0 (the base image) and 1 (the gain map) are remembered. Further inputs still
    // raise the count, so a 'tmap' item with three of them is refused below.
    if (item->inputIndex < 2) {
      // Two items claiming the same position would otherwise overwrite one another unnoticed, so
      // the clash is recorded and reported once a 'tmap' item turns out to own it.
      if (entry.byIndex[item->inputIndex]) entry.duplicate = true;
      entry.byIndex[item->inputIndex] = item;
    }
  }

  const oxelDecoderItem* toneMapItem = nullptr;
  const oxelDecoderItem* gainMapInput = nullptr;
  for (uint32_t i = 0; i < itemCount; ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (!oxelBoxTypeIs(item->type, "tmap") || item->size == 0 || item->unsupportedEssential ||
        oxelItemHasReference(item, "thmb")) {
      continue;
    }
    // The inputs are checked before the base is compared, so a malformed 'tmap' item met before
    // the match fails the selection even if it is meant for another image. Those after the match
    // are not looked at.
    const Inputs& entry = inputs.get()[i];
    if (entry.duplicate) {
      return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                  "box[dimg] for 'tmap' item %u must have exactly 2 entries with distinct ids", item->id);
    }
    // The count alone is not enough: inputs at positions 0 and 5 make two, yet leave the gain map
    // slot empty.
    if (entry.count != 2 || !entry.byIndex[0] || !entry.byIndex[1]) {
      return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                  "box[dimg] for 'tmap' item %d must have exactly 2 entries with distinct ids",
                  static_cast<int>(item->id));
    }
    // The base has to be the primary item itself; a tone map built on some other image is passed
    // over and the search goes on.
    if (entry.byIndex[0] != colorItem) continue;
    toneMapItem = item;
    gainMapInput = entry.byIndex[1];
    break;
  }
  if (!toneMapItem) return OXEL_RESULT_OK;

  // The alternate group decides whether the tone-mapped rendition is preferred.
  bool preferred = false;
  for (uint32_t g = 0; g < meta->entityGroups.count; ++g) {
    const oxelEntityGroup* group = oxelArrayAt<oxelEntityGroup>(&meta->entityGroups, g);
    if (!oxelBoxTypeIs(group->groupingType, "altr") || group->entityIDs.count == 0) continue;
    bool containsColor = false;
    bool toneMapFirst = false;
    bool toneMapSeen = false;
    // The order of the IDs is the order of preference. With the colour item 1 and the tone map 5,
    // the group {5, 1} prefers the tone map, while {1, 5} does not: the loop stops at the colour
    // item before it has seen 5.
    for (uint32_t e = 0; e < group->entityIDs.count; ++e) {
      const uint32_t id = *oxelArrayAt<uint32_t>(&group->entityIDs, e);
      if (id == toneMapItem->id) toneMapSeen = true;
      if (id == colorItem->id) {
        containsColor = true;
        toneMapFirst = toneMapSeen;
        break;
      }
    }
    // The first 'altr' group that lists the colour item decides, whether or not it names the tone
    // map; later groups have no say.
    if (!containsColor) continue;
    preferred = toneMapFirst;
    break;
  }
  // Without a preference for the tone map the image is shown without a gain map, and this is not
  // an error.
  if (!preferred) return OXEL_RESULT_OK;

  if (oxelDecoderItemShouldBeSkipped(gainMapInput)) {
    return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                "Box[tmap] gain map item %d is not a supported image type", static_cast<int>(gainMapInput->id));
  }
  oxelCodecType gainMapCodecType;
  // Done even when the caller did not ask for the gain map's pixels, so a broken gain map grid is
  // reported either way. The codec type is kept for chooseItem at the end.
  oxelResult result = selectImageItem(decoder, gainMapInput, &data->tileInfos[OXEL_ITEM_CATEGORY_GAIN_MAP].grid,
                                      &gainMapCodecType);
  if (result != OXEL_RESULT_OK) return result;

  // The gain map belongs to the decoder's image from here on. Error returns below leave it
  // attached, and the next reset starts by destroying that image.
  image->gainMap = oxelGainMapCreate();
  if (!image->gainMap) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the gain map");
  oxelGainMap* gainMap = image->gainMap;
  const PropertyList toneMapProperties = PropertyList::ofItem(toneMapItem);
  result = describeAlternateRendition(decoder, toneMapProperties, gainMap);
  if (result != OXEL_RESULT_OK) return result;
  result = validateToneMapItem(toneMapProperties, *color.state, diag);
  if (result != OXEL_RESULT_OK) return result;

  // The flag governs the pixels alone: the gain map's metadata is read regardless, but without the
  // flag there is no gain map image and the category is not chosen.
  const bool decodeGainMap = (data->settings.imageContentToDecode & OXEL_IMAGE_CONTENT_GAIN_MAP) != 0;
  if (decodeGainMap) {
    gainMap->image = oxelImageCreateEmpty();
    if (!gainMap->image) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the gain map image");
    result = describeGainMapImage(PropertyList::ofItem(gainMapInput), gainMap->image, diag);
    if (result != OXEL_RESULT_OK) return result;
  }

  oxelROData payload;
  result = oxelDecoderItemRead(data, toneMapItem, decoder->io, &payload, 0, 0, diag);
  if (result != OXEL_RESULT_OK) return result;
  result = oxelParseToneMapBox(gainMap, payload.data, payload.size, diag);
  if (result == OXEL_RESULT_NOT_IMPLEMENTED) {
    // A newer tone-map version: show the base image without a gain map.
    oxelGainMapDestroy(image->gainMap);
    image->gainMap = nullptr;
    return OXEL_RESULT_OK;
  }
  if (result != OXEL_RESULT_OK) return result;
  // The category is chosen last, after the tone map payload has been accepted. Had it been done
  // earlier, an unsupported version would leave a chosen gain map item with no gain map in the
  // image.
  if (decodeGainMap) {
    result = chooseItem(data, &selection->categories[OXEL_ITEM_CATEGORY_GAIN_MAP], gainMapInput, gainMapCodecType,
                        diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Makes the tile for one coded item and fills its input with samples. The size is taken from the
// item's state, so prepareCategory must have settled a missing alpha size before this runs.
oxelResult createItemTile(oxelDecoder* decoder, const oxelDecoderItem* item, oxelItemCategory category) {
  oxelDecoderData* data = decoder->data;
  ItemState* state = itemStateOf(data, item);
  if (!state) return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Tile item ID %u has no state", item->id);
  // Without an a1op property operating point 0 is used.
  const oxelProperty* a1op = oxelItemPropertyFind(item, "a1op");
  oxelTile* tile = oxelDecoderDataCreateTile(data, OXEL_CODEC_TYPE_AV1, state->width, state->height,
                                             a1op ? a1op->u.a1op.opIndex : 0);
  if (!tile) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a tile");
  tile->input->itemCategory = category;
  // Counted per category; finishTiles turns these counts into the index of each category's first
  // tile.
  ++data->tileInfos[category].tileCount;
  const DecoderSettings& settings = data->settings;
  // Also writes the item's progressive flag into its state, which createTiles and
  // selectPrimaryItem read afterwards.
  return oxelDecodeInputFillFromItem(tile->input, item, &state->progressive, settings.allowProgressive,
                                     settings.imageCountLimit, decoder->io->sizeHint, &decoder->diag);
}

// Makes one tile per cell if the image has a tile table, or a single tile for a coded item. Tiles
// are appended in cell order.
oxelResult createTiles(oxelDecoder* decoder, const ChosenImage& chosen, oxelItemCategory category) {
  const oxelDecoderItem* const* tiles = chosen.tiles.get();
  if (tiles) {
    bool allProgressive = true;
    // checkGridTiles has found every tile to be AV1.
    for (uint32_t cell = 0; cell < chosen.tileCount; ++cell) {
      const oxelResult result = createItemTile(decoder, tiles[cell], category);
      if (result != OXEL_RESULT_OK) return result;
      allProgressive = allProgressive && itemStateOf(decoder->data, tiles[cell])->progressive;
    }
    // A colour grid counts as progressive when no cell lacks layers; one plain tile among many is
    // enough to clear the flag. The colour image is not derived, so it has a state to write to.
    if (category == OXEL_ITEM_CATEGORY_COLOR && allProgressive) chosen.state->progressive = true;
    return OXEL_RESULT_OK;
  }
  // A derived image has a tile table and has returned above, so the item is set here.
  const oxelDecoderItem* item = chosen.item;
  if (item->size == 0) return fail(&decoder->diag, OXEL_RESULT_MISSING_IMAGE_ITEM, "Item ID %u has no data", item->id);
  if (!oxelBoxTypeIs(item->type, "av01")) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "Item ID %u of type '%.4s' is neither a coded image nor a grid of them", item->id,
                reinterpret_cast<const char*>(item->type));
  }
  return createItemTile(decoder, item, category);
}

// Checks one category's image and makes its tiles: grid layout, tiles,
// properties.
oxelResult prepareCategory(oxelDecoder* decoder, Selection* selection, oxelItemCategory category) {
  oxelDecoderData* data = decoder->data;
  ChosenImage& chosen = selection->categories[category];
  const ItemState* colorState = selection->categories[OXEL_ITEM_CATEGORY_COLOR].state;
  // The derived grid has the colour image's size.
  const ItemState* sized = chosen.derived ? colorState : chosen.state;
  // A size of 0 x 0 stands for a missing ispe. In strict mode that is an error; otherwise the
  // alpha plane is given the colour image's size, as when a 640 x 480 colour item has alpha
  // without an ispe.
  if (category == OXEL_ITEM_CATEGORY_ALPHA && sized->width == 0 && sized->height == 0) {
    if (data->settings.strictFlags & OXEL_STRICT_ALPHA_ISPE_REQUIRED) {
      return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "[Strict] Alpha auxiliary image item ID [%u] is missing a mandatory ispe property", chosen.id);
    }
    // A derived alpha grid has no state of its own to fill in.
    if (chosen.state) {
      chosen.state->width = colorState->width;
      chosen.state->height = colorState->height;
    }
  }
  const oxelImageGrid& layout = data->tileInfos[category].grid;
  if (layout.rows > 0) {
    oxelResult result = orderGridTiles(data->meta, layout, &chosen, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    result = checkGridTiles(&chosen, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  const DecoderSettings& settings = data->settings;
  const bool decodeColorOrAlpha = (settings.imageContentToDecode & OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA) != 0;
  // If just the gain map is wanted, colour and alpha stop here: their grids have been checked, but
  // they get no tiles and no check of their properties.
  if (!decodeColorOrAlpha && category != OXEL_ITEM_CATEGORY_GAIN_MAP) return OXEL_RESULT_OK;
  oxelResult result = createTiles(decoder, chosen, category);
  if (result != OXEL_RESULT_OK) return result;
  // The derived grid is no item of the file, so it has no 'pixi' to ask for.
  uint32_t strictFlags = settings.strictFlags;
  if (chosen.derived) strictFlags &= ~OXEL_STRICT_PIXI_REQUIRED;
  return validateItemProperties(data->meta, chosen, strictFlags, &decoder->diag);
}

oxelResult selectPrimaryItem(oxelDecoder* decoder, Selection* selection) {
  oxelDecoderData* data = decoder->data;
  const oxelMeta* meta = data->meta;
  oxelDiagnostics* diag = &decoder->diag;
  oxelImage* image = decoder->image;

  if (meta->primaryItemID == 0) {
    return fail(diag, OXEL_RESULT_MISSING_IMAGE_ITEM, "Primary item not specified");
  }
  const oxelDecoderItem* colorItem = oxelMetaItem(meta, meta->primaryItemID);
  // For the primary item an unusable type or missing data is fatal, and it is reported like an
  // absent item. In the alpha search below the same test merely moves on to the next candidate.
  if (!colorItem || oxelDecoderItemShouldBeSkipped(colorItem)) {
    return fail(diag, OXEL_RESULT_MISSING_IMAGE_ITEM, "Primary item not found");
  }
  oxelCodecType codecType;
  oxelResult result = selectImageItem(decoder, colorItem, &data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].grid, &codecType);
  if (result != OXEL_RESULT_OK) return result;
  // A reference, taken before chooseItem fills the entry; it sees the filled values from then on.
  const ChosenImage& color = selection->categories[OXEL_ITEM_CATEGORY_COLOR];
  result = chooseItem(data, &selection->categories[OXEL_ITEM_CATEGORY_COLOR], colorItem, codecType, diag);
  if (result != OXEL_RESULT_OK) return result;

  ChosenImage& alpha = selection->categories[OXEL_ITEM_CATEGORY_ALPHA];
  const oxelDecoderItem* alphaItem = nullptr;
  // The first usable alpha auxiliary in item order wins. Alpha given for the whole image takes
  // precedence over planes attached to single tiles, which are tried when this search finds
  // nothing.
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (!oxelDecoderItemShouldBeSkipped(item) && isAlphaAuxiliary(item, colorItem->id)) {
      alphaItem = item;
      break;
    }
  }
  if (alphaItem) {
    result = selectImageItem(decoder, alphaItem, &data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].grid, &codecType);
    if (result != OXEL_RESULT_OK) return result;
    result = chooseItem(data, &alpha, alphaItem, codecType, diag);
    if (result != OXEL_RESULT_OK) return result;
  } else if (oxelBoxTypeIs(colorItem->type, "grid")) {
    result = deriveAlphaGrid(decoder, colorItem, data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].grid, &alpha);
    if (result != OXEL_RESULT_OK) return result;
  }

  // Files that do not list the 'tmap' brand are not searched for a gain map, even if they hold
  // such an item.
  if (hasCompatibleBrand(data, "tmap")) {
    result = selectGainMap(decoder, selection);
    if (result != OXEL_RESULT_OK) return result;
  }

  result = readMetadata(decoder, meta, colorItem->id);
  if (result != OXEL_RESULT_OK) return result;

  // A still image is presented as a sequence of one frame lasting one second: 1 unit at a
  // timescale of 1. The image count may be raised further down for progressive images.
  decoder->imageTiming = {1, 0.0, 0, 1.0, 1};
  decoder->timescale = 1;
  decoder->duration = 1.0;
  decoder->durationInTimescales = 1;
  // The index -1 means that no image has been delivered yet.
  decoder->imageIndex = -1;
  decoder->imageCount = 1;

  // Tiles are appended category by category, in the order of tileInfos. finishTiles relies on
  // this, since it gives a category a first tile and a count and no list.
  for (int c = 0; c < OXEL_ITEM_CATEGORY_COUNT; ++c) {
    if (!selection->categories[c].present()) continue;
    result = prepareCategory(decoder, selection, static_cast<oxelItemCategory>(c));
    if (result != OXEL_RESULT_OK) return result;
  }

  // Must follow the loop above, because making the tiles is what settles the flag. Layers exist if
  // the flag is set, but they are delivered one at a time if the first tile has at least two
  // samples: three samples give an image count of 3.
  if (color.state->progressive) {
    decoder->progressiveState = OXEL_PROGRESSIVE_STATE_AVAILABLE;
    if (data->tiles.count > 0) {
      const oxelTile* first = oxelDecoderDataTile(data, 0);
      if (first->input->samples.count >= 2) {
        decoder->imageCount = static_cast<int32_t>(first->input->samples.count);
        decoder->progressiveState = OXEL_PROGRESSIVE_STATE_ACTIVE;
      }
    }
  }

  decoder->alphaPresent = alpha.present();
  image->width = color.state->width;
  image->height = color.state->height;
  image->alphaPremultiplied = alpha.present() && oxelItemRefersTo(colorItem, "prem", alpha.id);

  const ChosenImage& gainMap = selection->categories[OXEL_ITEM_CATEGORY_GAIN_MAP];
  if (gainMap.present()) {
    // selectGainMap creates the gain map image before it chooses the item, so this can fail just
    // when that order has been broken.
    if (!image->gainMap || !image->gainMap->image) {
      return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "The gain map item was chosen without a gain map image");
    }
    oxelImage* gainMapImage = image->gainMap->image;
    gainMapImage->width = gainMap.state->width;
    gainMapImage->height = gainMap.state->height;
    // validateItemProperties has found its av1C.
    describeFromCodecConfiguration(gainMapImage, gainMap.av1C->u.av1C);
  }
  selection->colorProperties = color.properties;
  selection->colorAv1C = color.av1C;
  return OXEL_RESULT_OK;
}

// The nonzero ID matters for the alpha search: auxiliaryOf is 0 for a track that is auxiliary to
// nothing, and a colour track with ID 0 would match all of those.
bool trackIsCodedVisual(const oxelTrack* track) {
  return track->id != 0 && track->sampleTable && track->sampleTable->chunks.count > 0 &&
         oxelSampleTableHasFormat(track->sampleTable, "av01");
}

// A track has one tile, whose samples are the frames of the sequence; the count is therefore set
// and not incremented as it is for items.
oxelResult createTrackTile(oxelDecoder* decoder, const oxelTrack* track, oxelItemCategory category) {
  oxelTile* tile = oxelDecoderDataCreateTile(decoder->data, OXEL_CODEC_TYPE_AV1, track->width, track->height, 0);
  if (!tile) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a track's tile");
  tile->input->itemCategory = category;
  decoder->data->tileInfos[category].tileCount = 1;
  return oxelSampleTableCreateSamples(&tile->input->samples, track->sampleTable,
                                      decoder->data->settings.imageCountLimit, decoder->io->sizeHint, &decoder->diag);
}

oxelResult selectTracks(oxelDecoder* decoder, Selection* selection) {
  oxelDecoderData* data = decoder->data;
  oxelDiagnostics* diag = &decoder->diag;
  const oxelTrack* colorTrack = nullptr;
  for (uint32_t i = 0; i < data->tracks.count; ++i) {
    const oxelTrack* track = oxelArrayAt<oxelTrack>(&data->tracks, i);
    // The first coded track that is not auxiliary to another one is taken as colour; later
    // candidates are ignored.
    if (trackIsCodedVisual(track) && track->auxiliaryOf == 0) {
      colorTrack = track;
      break;
    }
  }
  if (!colorTrack) {
    return fail(diag, OXEL_RESULT_NO_CONTENT, "Failed to find AV1 color track");
  }
  const oxelArray* colorProperties = oxelSampleTableGetProperties(colorTrack->sampleTable, "av01");
  if (!colorProperties) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Failed to find AV1 color track's color properties");
  }
  selection->colorProperties = PropertyList::ofArray(colorProperties);
  selection->colorAv1C = selection->colorProperties.find("av1C");
  if (colorTrack->meta) {
    const oxelResult result = readMetadata(decoder, colorTrack->meta, 0);
    if (result != OXEL_RESULT_OK) return result;
  }
  const oxelTrack* alphaTrack = nullptr;
  for (uint32_t i = 0; i < data->tracks.count; ++i) {
    const oxelTrack* track = oxelArrayAt<oxelTrack>(&data->tracks, i);
    if (!trackIsCodedVisual(track) || track->auxiliaryOf != colorTrack->id) continue;
    const oxelArray* properties = oxelSampleTableGetProperties(track->sampleTable, "av01");
    const oxelProperty* auxi = properties ? PropertyList::ofArray(properties).find("auxi") : nullptr;
    // A track without an auxi property is accepted as alpha on the strength of its link to the
    // colour track, and so is one whose auxi is kept opaque. A readable auxi must carry an alpha
    // URN.
    if (auxi && !auxi->isOpaque && !oxelIsAlphaURN(auxi->u.auxC.auxType)) continue;
    alphaTrack = track;
    break;
  }

  // Colour comes before alpha, so that tile 0 is the colour tile; the image count below is read
  // from it.
  oxelResult result = createTrackTile(decoder, colorTrack, OXEL_ITEM_CATEGORY_COLOR);
  if (result != OXEL_RESULT_OK) return result;
  if (alphaTrack) {
    result = createTrackTile(decoder, alphaTrack, OXEL_ITEM_CATEGORY_ALPHA);
    if (result != OXEL_RESULT_OK) return result;
  }

  decoder->imageIndex = -1;
  decoder->imageCount = static_cast<int32_t>(oxelDecoderDataTile(data, 0)->input->samples.count);
  decoder->timescale = colorTrack->mediaTimescale;
  decoder->durationInTimescales = colorTrack->mediaDuration;
  // A timescale of 0 gives a duration of 0 and avoids a division by zero. Otherwise 90000 units at
  // a timescale of 30000 make 3.0 seconds.
  decoder->duration = decoder->timescale ? static_cast<double>(decoder->durationInTimescales) /
                                               static_cast<double>(decoder->timescale)
                                         : 0.0;
  data->sourceSampleTable = colorTrack->sampleTable;
  // Unlike a still image, a sequence has no timing to show before a frame has been selected, so
  // the record starts out zeroed.
  memset(&decoder->imageTiming, 0, sizeof(decoder->imageTiming));
  decoder->repetitionCount = colorTrack->repetitionCount;
  decoder->alphaPresent = alphaTrack != nullptr;
  decoder->image->width = colorTrack->width;
  decoder->image->height = colorTrack->height;
  decoder->image->alphaPremultiplied = alphaTrack && colorTrack->premultipliedBy == alphaTrack->id;
  return OXEL_RESULT_OK;
}

// Places each category's tiles and checks that every sample holds data;
// the sizes of the colour and alpha samples are the decoder's I/O figures.
oxelResult finishTiles(oxelDecoder* decoder) {
  oxelDecoderData* data = decoder->data;
  uint32_t firstTile = 0;
  // A running sum over the counts: with 4 colour tiles, 4 alpha tiles and 1 gain map tile, the
  // categories start at 0, 4 and 8.
  for (oxelTileInfo& info : data->tileInfos) {
    info.firstTileIndex = firstTile;
    firstTile += info.tileCount;
  }
  for (uint32_t t = 0; t < data->tiles.count; ++t) {
    const oxelTile* tile = oxelDecoderDataTile(data, t);
    for (uint32_t s = 0; s < tile->input->samples.count; ++s) {
      const oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, s);
      // An empty sample has nothing to decode, so the reset fails here and not at the frame that
      // would need it.
      if (sample->size == 0) {
        return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Sample %u of tile %u is empty", s, t);
      }
      // Adds to figures that reset has zeroed beforehand. Samples of the gain map are checked
      // above but not counted.
      if (tile->input->itemCategory == OXEL_ITEM_CATEGORY_COLOR) decoder->ioStats.colorOBUSize += sample->size;
      if (tile->input->itemCategory == OXEL_ITEM_CATEGORY_ALPHA) decoder->ioStats.alphaOBUSize += sample->size;
    }
  }
  return OXEL_RESULT_OK;
}

// An explicit request wins, even if the file lacks that source; the selection then reports the
// failure. In automatic mode the major brand decides, and with another brand the presence of
// tracks does: a 'mif1' file with one track is read as a sequence.
oxelDecoderSource chooseSource(const oxelDecoderData* data) {
  const oxelDecoderSource requested = data->settings.requestedSource;
  if (requested != OXEL_DECODER_SOURCE_AUTO) return requested;
  if (oxelBoxTypeIs(data->majorBrand, "avis")) return OXEL_DECODER_SOURCE_TRACKS;
  if (oxelBoxTypeIs(data->majorBrand, "avif") || data->tracks.count == 0) return OXEL_DECODER_SOURCE_PRIMARY_ITEM;
  return OXEL_DECODER_SOURCE_TRACKS;
}

// Starts over from the parsed records: a new image, new tiles, a new choice.
oxelResult reset(oxelDecoder* decoder) {
  oxelDecoderData* data = decoder->data;
  // Comes first because the steps below read the resolved settings: the requested source, the size
  // limits and the strict flags.
  resolveDecoderSettings(&data->settings, decoder, SettingsPoint::kReset);
  // Clearing the layouts keeps a grid from an earlier reset from being applied to an image that is
  // not a grid now.
  for (oxelTileInfo& info : data->tileInfos) memset(&info.grid, 0, sizeof(info.grid));
  oxelDecoderDataClearTiles(data);
  // The old image and its gain map are gone after this, so pointers a caller took from
  // decoder->image do not survive a reset.
  if (decoder->image) oxelImageDestroy(decoder->image);
  decoder->image = oxelImageCreateEmpty();
  if (!decoder->image) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the image");
  data->cicpSet = false;
  decoder->ioStats = {0, 0};
  decoder->progressiveState = OXEL_PROGRESSIVE_STATE_UNAVAILABLE;
  data->sourceSampleTable = nullptr;
  data->timingCursor = {};
  // A parse that failed leaves what it read for a reset to choose from.
  oxelResult result = prepareItemStates(data, &decoder->diag);
  if (result != OXEL_RESULT_OK) return result;

  data->source = chooseSource(data);
  // Lives for this call alone; describeImage must take what it needs from it before the return.
  Selection selection;
  result = data->source == OXEL_DECODER_SOURCE_TRACKS ? selectTracks(decoder, &selection)
                                                      : selectPrimaryItem(decoder, &selection);
  if (result != OXEL_RESULT_OK) return result;
  // Runs after the selection has made the last tile, since it needs the final counts.
  result = finishTiles(decoder);
  if (result != OXEL_RESULT_OK) return result;
  return describeImage(decoder, selection);
}

}  // namespace
}  // namespace detail

// The outcome depends on the caller: a skipped primary item or gain map input is an error, while a
// skipped alpha candidate is simply passed over.
bool oxelDecoderItemShouldBeSkipped(const oxelDecoderItem* item) {
  return item->size == 0 || item->unsupportedEssential || !detail::isImageType(item->type) ||
         oxelItemHasReference(item, "thmb");
}

}  // namespace oxel

extern "C" OXEL_API oxelResult oxelDecoderReset(oxelDecoder* decoder) {
  // Errors of an earlier call are cleared first, so that what the diagnostics hold afterwards
  // comes from this reset.
  oxelDiagnosticsClearError(&decoder->diag);
  // Without parsed data there is nothing to choose from, and the call succeeds without touching
  // the image.
  if (!decoder->data) return OXEL_RESULT_OK;
  return oxel::detail::reset(decoder);
}
