/*
 * Rebuilds a decoder's view of its image from container data that has already been parsed, leaving
 * it ready to decode. The public reset clears the results of the previous run, picks either the
 * primary item or the tracks as source, and lets that path fill a Selection on the stack. The
 * selecting step also creates the tiles with their samples and stores grid layouts in the decoder
 * data's per-category tile infos. A final step turns the Selection into the image description:
 * colour, transforms, bit depth and opaque properties. Order matters throughout: a category's grid
 * layout has to be stored before that category is prepared, and tiles have to be created in
 * category order, because the index of each category's first tile is later summed up from the tile
 * counts.
 */
#include "decode/reset.h"

#include <inttypes.h>
#include <string.h>

#include "core/diag.h"
#include "core/owners.h"
#include "decode/decoder_data.h"
#include "io/read.h"
#include "parse/exif.h"
#include "parse/grid.h"
#include "parse/sequence_header.h"
#include "parse/tone_map.h"
#include "stream/ro_stream.h"

namespace oxel {
namespace {

// The properties that describe an image: an item's associations (pointers)
// or the records of a track's sample description.
class PropertyList {
 public:
  // The view keeps a pointer to the item's own array instead of a snapshot, so a property appended
  // to the item later shows up in a list made earlier. The item has to outlive the list.
  static PropertyList ofItem(const oxelDecoderItem* item) { return PropertyList(&item->properties, true); }
  static PropertyList ofArray(const oxelArray* array) { return PropertyList(array, false); }

  // A null array counts as empty, which makes ofArray(nullptr) a valid list: loops over it do
  // nothing and find returns null.
  uint32_t count() const { return array_ ? array_->count : 0; }
  // An item's array stores pointers to property records, so its elements need one more
  // dereference; a sample description's array stores the records themselves. The index is not
  // checked here, so callers stay below count().
  const oxelProperty* at(uint32_t i) const {
    return pointers_ ? *oxelArrayAt<const oxelProperty*>(array_, i) : oxelArrayAt<oxelProperty>(array_, i);
  }
  // The first match in list order wins. That rule lets a grid that carries its own av1C keep it,
  // and the result points into the underlying array or the record it refers to.
  const oxelProperty* find(const char* type) const {
    for (uint32_t i = 0; i < count(); ++i)
      if (oxelBoxTypeIs(at(i)->type, type)) return at(i);
    return nullptr;
  }

 private:
  PropertyList(const oxelArray* array, bool pointers) : array_(array), pointers_(pointers) {}
  const oxelArray* array_;
  bool pointers_;
};

// One category's choice. A null item means the category is absent, and the item path then skips
// its preparation; the track path leaves all the items null.
struct CategorySelection {
  oxelDecoderItem* item = nullptr;
  oxelCodecType codecType = OXEL_CODEC_TYPE_UNKNOWN;
};

// Carries the choices of selectPrimaryItem or selectTracks to finishDescription. Its pointers are
// borrowed from the parsed data, so it must not outlive one reset.
struct Selection {
  CategorySelection categories[OXEL_ITEM_CATEGORY_COUNT];
  // Set when the alpha grid item was made by deriveAlphaGrid instead of being stored in the file.
  // Such an item gets no pixi property, so prepareCategory drops the strict pixi requirement for
  // it.
  bool alphaIsDerivedGrid = false;
  oxelDecoderItem* gainMapItem = nullptr;  // the gain map input of the 'tmap' item, when decoded
  // Starts as an empty list and is replaced by the colour item's associations or by the records of
  // the colour track's sample description. After that, finishDescription need not know which
  // source was used.
  PropertyList colorProperties = PropertyList::ofArray(nullptr);
};

// twelveBit is tested first and decides alone: with it set the depth is 12 whatever highBitdepth
// says, highBitdepth alone gives 10, and neither gives 8.
uint32_t depthOf(const oxelCodecConfiguration& av1C) {
  return av1C.twelveBit ? 12 : (av1C.highBitdepth ? 10 : 8);
}

// Monochrome overrides the subsampling flags, so it has to be tested first. Otherwise X and Y both
// set give 4:2:0, X alone gives 4:2:2, and anything without X ends as 4:4:4.
oxelPixelFormat formatOf(const oxelCodecConfiguration& av1C) {
  if (av1C.monochrome) return OXEL_PIXEL_FORMAT_YUV400;
  if (av1C.chromaSubsamplingX && av1C.chromaSubsamplingY) return OXEL_PIXEL_FORMAT_YUV420;
  if (av1C.chromaSubsamplingX) return OXEL_PIXEL_FORMAT_YUV422;
  return OXEL_PIXEL_FORMAT_YUV444;
}

void describeFromCodecConfiguration(oxelImage* image, const oxelCodecConfiguration& av1C) {
  image->depth = depthOf(av1C);
  image->yuvFormat = formatOf(av1C);
  image->yuvChromaSamplePosition = static_cast<oxelChromaSamplePosition>(av1C.chromaSamplePosition);
}

// Every property the library does not interpret goes to the image as it was
// stored, in list order.
oxelResult pushOpaqueProperties(const PropertyList& properties, oxelImage* image, oxelDiagnostics* diag) {
  // Interpreted properties are skipped because the image receives those through its own fields.
  // The first failure ends the loop, and properties pushed before it stay on the image.
  for (uint32_t i = 0; i < properties.count(); ++i) {
    const oxelProperty* property = properties.at(i);
    if (!property->isOpaque) continue;
    const oxelResult result = oxelImagePushProperty(image, property->type, property->u.opaque.usertype,
                                                    property->u.opaque.boxPayload.data,
                                                    property->u.opaque.boxPayload.size);
    if (result != OXEL_RESULT_OK) {
      return fail(diag, result, "Box[%.4s] cannot be passed on as an opaque property",
                  reinterpret_cast<const char*>(property->type));
    }
  }
  return OXEL_RESULT_OK;
}

// The brands lie back to back, four bytes each, so brand i starts at byte 4 * i; brand 2, for
// example, covers bytes 8 to 11. The widening to size_t keeps that product from wrapping at 32
// bits where size_t is wider.
bool hasCompatibleBrand(const oxelDecoderData* data, const char* brand) {
  for (uint32_t i = 0; i < data->compatibleBrands.count; ++i)
    if (oxelBoxTypeIs(oxelArrayAt<uint8_t>(&data->compatibleBrands, 0) + size_t{i} * 4, brand)) return true;
  return false;
}

bool hasAlphaAuxC(const oxelDecoderItem* item) {
  const oxelProperty* auxC = oxelItemPropertyFind(item, "auxC");
  return auxC && oxelIsAlphaURN(auxC->u.auxC.auxType);
}

// Both conditions are needed: the 'auxl' reference ties the item to the given ID, and the auxC
// type tells an alpha plane from other auxiliaries, such as depth maps, that are linked in the
// same way.
bool isAlphaAuxiliary(const oxelDecoderItem* item, uint32_t id) {
  return oxelItemRefersTo(item, "auxl", id) && hasAlphaAuxC(item);
}

bool isImageType(const uint8_t type[4]) { return oxelBoxTypeIs(type, "av01") || oxelBoxTypeIs(type, "grid"); }

// Number of 'dimg' inputs of an item, and whether one of them is coded AV1.
void countInputs(const oxelMeta* meta, uint32_t id, uint32_t* count, bool* anyAV1) {
  *count = 0;
  *anyAV1 = false;
  // The relation is stored on the input, whose inputOf names the item built from it, so the inputs
  // of one item can only be found by scanning them all. As inputOf holds a single ID, an item can
  // be the input of one derived item at most.
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->inputOf != id) continue;
    ++*count;
    if (oxelBoxTypeIs(item->type, "av01")) *anyAV1 = true;
  }
}

// Reads and checks the grid payload of a 'grid' item, or takes an 'av01'
// item as it is; delivers the codec type.
oxelResult selectImageItem(oxelDecoder* decoder, oxelDecoderItem* item, oxelImageGrid* grid,
                           oxelCodecType* codecType) {
  if (oxelBoxTypeIs(item->type, "grid")) {
    oxelROData payload;
    oxelResult result = oxelDecoderItemRead(item, decoder->io, &payload, 0, 0, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    // The layout is written straight into the caller's grid, which belongs to the category's tile
    // info; prepareCategory reads it from there later. The decoder's size and dimension limits go
    // along so that they can be applied before any tile exists.
    result = oxelParseImageGridPayload(grid, payload.data, payload.size, decoder->imageSizeLimit,
                                       decoder->imageDimensionLimit, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    uint32_t inputCount;
    bool anyAV1;
    countInputs(item->meta, item->id, &inputCount, &anyAV1);
    // A layout of 2 rows and 3 columns needs exactly 6 inputs. Only the number is compared here;
    // that the inputs fill distinct cells is checked by buildTileOrder.
    if (inputCount != grid->rows * grid->columns) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Grid image item ID %u has %u tiles, its layout needs %u x %u", item->id, inputCount, grid->rows,
                  grid->columns);
    }
    // One AV1 input is enough at this stage. checkGridTiles later demands the type of each tile
    // and names the one that breaks the rule.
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
  // Callers first turn away items for which oxelDecoderItemShouldBeSkipped holds, which includes
  // other types, so getting here means a caller left out that check. Hence an internal error and
  // not a complaint about the file.
  return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID %u of type '%.4s' is not an image", item->id,
              reinterpret_cast<const char*>(item->type));
}

// The search starts at 1 because 0 stands for "no item" in fields such as inputOf and
// primaryItemID. With items 1, 2 and 4 present the result is 3.
uint32_t smallestUnusedItemID(const oxelMeta* meta) {
  uint32_t id = 1;
  while (oxelMetaItem(meta, id)) ++id;
  return id;
}

// Derives an alpha grid from per-tile alpha auxiliaries of a colour grid.
// Leaves *alpha null (no error) when some tile has no alpha plane.
oxelResult deriveAlphaGrid(oxelDecoder* decoder, oxelDecoderItem* colorItem, const oxelImageGrid& colorGrid,
                           oxelDecoderItem** alpha) {
  *alpha = nullptr;
  oxelDecoderData* data = decoder->data;
  oxelMeta* meta = data->meta;
  // Taken before a derived item may be added to the meta box. The auxiliary table below is sized
  // and indexed by this count.
  const uint32_t itemCount = oxelMetaItemCount(meta);
  const uint64_t cells = uint64_t{colorGrid.rows} * colorGrid.columns;
  if (cells == 0) return OXEL_RESULT_OK;
  // Non-zero when an earlier reset of the same data already derived an alpha grid. The alpha tiles
  // then still name that item in inputOf, so it has to be recognised and reused; otherwise a
  // second reset would reject its own earlier work.
  const uint32_t previousDerived = data->derivedAlphaItemID;

  // Alpha auxiliaries per item index, counted in one pass so that large
  // grids do not cost a scan of all items per tile.
  struct Auxiliary {
    // The first alpha auxiliary found for the item at this index, or null. It is only used once
    // count is known to be exactly 1.
    oxelDecoderItem* first;
    uint32_t count;
  };
  BlockOwner<Auxiliary> auxiliaries(static_cast<Auxiliary*>(oxelAlloc(sizeof(Auxiliary) * (itemCount ? itemCount : 1))));
  BlockOwner<oxelDecoderItem*> table(static_cast<oxelDecoderItem**>(oxelAlloc(sizeof(oxelDecoderItem*) * cells)));
  if (!auxiliaries.get() || !table.get()) {
    return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the alpha tiles of a grid");
  }
  memset(auxiliaries.get(), 0, sizeof(Auxiliary) * (itemCount ? itemCount : 1));
  memset(table.get(), 0, sizeof(oxelDecoderItem*) * cells);
  for (uint32_t i = 0; i < itemCount; ++i) {
    oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (!hasAlphaAuxC(item)) continue;
    // An alpha plane may serve several items; it counts for each of them.
    for (uint32_t r = 0; r < oxelItemReferenceCount(item); ++r) {
      const oxelItemReference* reference = oxelItemReferenceAt(item, r);
      if (!oxelBoxTypeIs(reference->type, "auxl")) continue;
      // The table is indexed by item position and not by ID, so the reference target has to be
      // translated. A reference to an ID without an item yields a negative index and is ignored.
      const int64_t target = oxelMetaItemIndexOf(meta, reference->toID);
      if (target < 0) continue;
      Auxiliary& entry = auxiliaries.get()[target];
      if (entry.count++ == 0) entry.first = item;
    }
  }

  uint32_t filled = 0;
  for (uint32_t i = 0; i < itemCount; ++i) {
    oxelDecoderItem* tile = oxelMetaItemAt(meta, i);
    if (tile->inputOf != colorItem->id) continue;
    const Auxiliary& entry = auxiliaries.get()[i];
    // A colour tile without alpha means that the image as a whole has no alpha plane. This is no
    // error: the caller sees a null *alpha, and no item has been changed yet.
    if (entry.count == 0) return OXEL_RESULT_OK;
    if (entry.count > 1) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u has more than one alpha auxiliary",
                  tile->id);
    }
    oxelDecoderItem* alphaTile = entry.first;
    // Taking over a tile overwrites its single inputOf, which would pull it out of another derived
    // item's inputs. Only the alpha grid derived by an earlier reset may already own it.
    if (alphaTile->inputOf != 0 && !(previousDerived != 0 && alphaTile->inputOf == previousDerived)) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Alpha item ID %u of tile item ID %u is already the input of item ID %u", alphaTile->id, tile->id,
                  alphaTile->inputOf);
    }
    // Each tile has to claim a free cell inside the grid. In a 2 x 2 grid the valid indices are 0
    // to 3, and a second tile with index 1 is refused like one with index 4.
    if (tile->inputIndex >= cells || table.get()[tile->inputIndex]) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not one cell of the grid",
                  tile->id);
    }
    table.get()[tile->inputIndex] = alphaTile;
    ++filled;
  }
  // Each accepted tile took a different cell, so filled can fall short of cells but never exceed
  // it. Past this point no table entry is null, and the loop that dereferences them relies on
  // that.
  if (filled < cells) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID %u has %u tiles for %" PRIu64
                " cells", colorItem->id, filled, cells);
  }

  oxelDecoderItem* derived = previousDerived ? oxelMetaItem(meta, previousDerived) : nullptr;
  if (!derived) {
    // The ID is known to be unused, so this lookup makes a new item rather than finding one. Its
    // ID is stored in the decoder data for the next reset to find.
    oxelResult result = oxelMetaFindItem(meta, smallestUnusedItemID(meta), &derived, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    memcpy(derived->type, "grid", 4);
    data->derivedAlphaItemID = derived->id;
  }
  derived->width = colorItem->width;
  derived->height = colorItem->height;
  bool anyAV1 = false;
  for (uint32_t cell = 0; cell < cells; ++cell) {
    oxelDecoderItem* alphaTile = table.get()[cell];
    // From here on the alpha tiles are inputs of the derived item, numbered by cell, just as if
    // the file had stored an alpha grid. That is what lets buildTileOrder and
    // validateItemProperties treat both kinds alike.
    alphaTile->inputOf = derived->id;
    alphaTile->inputIndex = cell;
    if (oxelBoxTypeIs(alphaTile->type, "av01")) anyAV1 = true;
  }
  if (!anyAV1) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "The alpha tiles of grid item ID %u are not AV1",
                colorItem->id);
  }
  // A derived item has no payload from which a layout could be parsed, so the colour grid's layout
  // is copied. This is needed on every reset because oxelDecoderReset zeroes the grids first.
  data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].grid = colorGrid;
  *alpha = derived;
  return OXEL_RESULT_OK;
}

// Reads an ICC profile located by a 'colr' property. The profile lies inside
// a box already read whole, so a short read means the source changed or its
// reader broke its contract; a cut profile is never handed on.
oxelResult readProfile(oxelIO* io, const oxelColorInformation& colr, oxelRWData* out, oxelDiagnostics* diag) {
  oxelROData bytes;
  const oxelResult result = oxelIORead(io, colr.iccOffset, colr.iccSize, &bytes, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (bytes.size < colr.iccSize) {
    return fail(diag, OXEL_RESULT_TRUNCATED_DATA, "ICC profile of %zu bytes: only %zu bytes could be read",
                colr.iccSize, bytes.size);
  }
  if (oxelRWDataSet(out, bytes.data, bytes.size) != OXEL_RESULT_OK) {
    return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for an ICC profile of %zu bytes", bytes.size);
  }
  return OXEL_RESULT_OK;
}

// Colour description from 'colr' properties: one ICC profile and one set of
// nclx codes at most.
struct ColorDescription {
  const oxelColorInformation* icc = nullptr;
  const oxelColorInformation* nclx = nullptr;
};

// A record with an ICC profile counts as ICC, any other with codes as nclx. One of each is
// accepted, while a second of the same kind is an error instead of a silent choice. The results
// point into the property list and are not copies.
oxelResult findColorDescription(const PropertyList& properties, ColorDescription* out, oxelDiagnostics* diag) {
  for (uint32_t i = 0; i < properties.count(); ++i) {
    const oxelProperty* property = properties.at(i);
    // An opaque record keeps its raw payload in the union, so its colr member must not be read.
    // pushOpaqueProperties hands such records on.
    if (!oxelBoxTypeIs(property->type, "colr") || property->isOpaque) continue;
    if (property->u.colr.hasICC) {
      if (out->icc) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] has more than one ICC profile");
      out->icc = &property->u.colr;
    } else if (property->u.colr.hasNCLX) {
      if (out->nclx) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[colr] has more than one set of nclx codes");
      out->nclx = &property->u.colr;
    }
  }
  return OXEL_RESULT_OK;
}

// Exif and XMP items of a meta box; with a non-zero filter only those that
// describe that item.
oxelResult readMetadata(oxelDecoder* decoder, oxelMeta* meta, uint32_t filter) {
  if ((decoder->ignoreExif && decoder->ignoreXMP) || oxelMetaItemCount(meta) == 0) return OXEL_RESULT_OK;
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->size == 0 || item->unsupportedEssential) continue;
    // An item's metadata has to point at that item with 'cdsc'. A filter of 0 is used for a colour
    // track's own meta box, where each Exif or XMP item is taken.
    if (filter != 0 && !oxelItemRefersTo(item, "cdsc", filter)) continue;
    const bool isExif = oxelBoxTypeIs(item->type, "Exif") && !decoder->ignoreExif;
    // 'mime' items may hold any kind of content, so the content type has to match exactly before
    // the payload is treated as XMP.
    const bool isXMP = oxelBoxTypeIs(item->type, "mime") && !decoder->ignoreXMP &&
                       strcmp(item->contentType, "application/rdf+xml") == 0;
    if (!isExif && !isXMP) continue;
    oxelROData payload;
    oxelResult result = oxelDecoderItemRead(item, decoder->io, &payload, 0, 0, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    if (isExif) {
      result = oxelParseExifItemPayload(decoder->image, payload.data, payload.size, &decoder->diag);
    } else if (oxelImageSetMetadataXMP(decoder->image, payload.data, payload.size) != OXEL_RESULT_OK) {
      result = fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for %zu bytes of XMP", payload.size);
    }
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// Fills the gain map category: finds the 'tmap' item whose base is the colour
// item and that an 'altr' group prefers, and reads its metadata.
oxelResult selectGainMap(oxelDecoder* decoder, Selection* selection) {
  oxelDecoderData* data = decoder->data;
  oxelMeta* meta = data->meta;
  oxelDiagnostics* diag = &decoder->diag;
  oxelImage* image = decoder->image;
  const oxelDecoderItem* colorItem = selection->categories[OXEL_ITEM_CATEGORY_COLOR].item;
  const uint32_t itemCount = oxelMetaItemCount(meta);

  // Inputs of every item by position, gathered once: a file with many 'tmap'
  // items must not cost a scan of all items for each.
  struct Inputs {
    // Slot 0 holds the base image and slot 1 the gain map, following the input order of the 'tmap'
    // item.
    oxelDecoderItem* byIndex[2];
    // Counts all the inputs, including those with an index of 2 or more that have no slot, so a
    // third input is noticed even though it is not stored.
    uint32_t count;
    bool duplicate;
  };
  BlockOwner<Inputs> inputs(static_cast<Inputs*>(oxelAlloc(sizeof(Inputs) * (itemCount ? itemCount : 1))));
  if (!inputs.get()) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the inputs of derived items");
  memset(inputs.get(), 0, sizeof(Inputs) * (itemCount ? itemCount : 1));
  for (uint32_t i = 0; i < itemCount; ++i) {
    oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->inputOf == 0) continue;
    const int64_t target = oxelMetaItemIndexOf(meta, item->inputOf);
    if (target < 0) continue;
    Inputs& entry = inputs.get()[target];
    ++entry.count;
    if (item->inputIndex < 2) {
      if (entry.byIndex[item->inputIndex]) entry.duplicate = true;
      entry.byIndex[item->inputIndex] = item;
    }
  }

  oxelDecoderItem* toneMapItem = nullptr;
  oxelDecoderItem* gainMapInput = nullptr;
  for (uint32_t i = 0; i < itemCount; ++i) {
    oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (!oxelBoxTypeIs(item->type, "tmap") || item->size == 0 || item->unsupportedEssential ||
        oxelItemHasReference(item, "thmb")) {
      continue;
    }
    const Inputs& entry = inputs.get()[i];
    // Two inputs that both claim index 0 give a count of 2 but leave slot 1 empty. These checks
    // come before the base is compared, so a malformed 'tmap' item fails the reset even when it
    // belongs to another image, as long as it stands before the matching one.
    if (entry.duplicate) {
      return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                  "box[dimg] for 'tmap' item %u must have exactly 2 entries with distinct ids", item->id);
    }
    if (entry.count != 2 || !entry.byIndex[0] || !entry.byIndex[1]) {
      oxelDiagnosticsPrintf(diag, "box[dimg] for 'tmap' item %d must have exactly 2 entries with distinct ids",
                            static_cast<int>(item->id));
      return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
    }
    // A 'tmap' item built on another base does not concern this image. The first one based on the
    // colour item is taken and later ones are not looked at.
    if (entry.byIndex[0] != colorItem) continue;
    toneMapItem = item;
    gainMapInput = entry.byIndex[1];
    break;
  }
  if (!toneMapItem) return OXEL_RESULT_OK;

  // The alternate group decides whether the tone-mapped rendition is preferred.
  bool preferred = false;
  // An 'altr' group lists its alternatives by preference, so the 'tmap' item is preferred if it
  // stands before the colour item. With the tone-mapped item T and the colour item C, a group T, C
  // enables the gain map, while C, T or a group without T does not. The first group that contains
  // C decides, and later groups are ignored.
  for (uint32_t g = 0; g < meta->entityGroups.count; ++g) {
    const oxelEntityGroup* group = oxelArrayAt<oxelEntityGroup>(&meta->entityGroups, g);
    if (!oxelBoxTypeIs(group->groupingType, "altr") || group->entityIDs.count == 0) continue;
    bool containsColor = false;
    bool toneMapFirst = false;
    bool toneMapSeen = false;
    for (uint32_t e = 0; e < group->entityIDs.count; ++e) {
      const uint32_t id = *oxelArrayAt<uint32_t>(&group->entityIDs, e);
      if (id == toneMapItem->id) toneMapSeen = true;
      if (id == colorItem->id) {
        containsColor = true;
        toneMapFirst = toneMapSeen;
        break;
      }
    }
    if (!containsColor) continue;
    preferred = toneMapFirst;
    break;
  }
  if (!preferred) return OXEL_RESULT_OK;

  // Once the tone-mapped rendition is preferred, an unusable gain map input is an error and no
  // longer a reason to fall back silently to the base image.
  if (oxelDecoderItemShouldBeSkipped(gainMapInput)) {
    oxelDiagnosticsPrintf(diag, "Box[tmap] gain map item %d is not a supported image type",
                          static_cast<int>(gainMapInput->id));
    return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  }
  oxelCodecType gainMapCodecType;
  oxelResult result = selectImageItem(decoder, gainMapInput, &data->tileInfos[OXEL_ITEM_CATEGORY_GAIN_MAP].grid,
                                      &gainMapCodecType);
  if (result != OXEL_RESULT_OK) return result;

  image->gainMap = oxelGainMapCreate();
  if (!image->gainMap) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the gain map");
  oxelGainMap* gainMap = image->gainMap;
  const PropertyList toneMapProperties = PropertyList::ofItem(toneMapItem);
  ColorDescription alternate;
  result = findColorDescription(toneMapProperties, &alternate, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (alternate.icc) {
    result = readProfile(decoder->io, *alternate.icc, &gainMap->altICC, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (alternate.nclx) {
    gainMap->altColorPrimaries = alternate.nclx->colorPrimaries;
    gainMap->altTransferCharacteristics = alternate.nclx->transferCharacteristics;
    gainMap->altMatrixCoefficients = alternate.nclx->matrixCoefficients;
    gainMap->altYUVRange = alternate.nclx->range;
  }
  if (const oxelProperty* clli = toneMapProperties.find("clli")) gainMap->altCLLI = clli->u.clli;
  if (const oxelProperty* pixi = toneMapProperties.find("pixi")) {
    // The depth of the first plane stands for the whole alternate image; the other planes are not
    // compared with it.
    gainMap->altPlaneCount = pixi->u.pixi.planeCount;
    gainMap->altDepth = pixi->u.pixi.planeDepths[0];
  }

  const oxelProperty* ispe = toneMapProperties.find("ispe");
  if (!ispe) {
    oxelDiagnosticsPrintf(diag, "Box[tmap] missing mandatory ispe property");
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  // The tone-mapped image has to cover the same pixels as its base. With a base of 4000 x 3000, a
  // 'tmap' size of 2000 x 1500 is refused, while the gain map item itself may have any size as far
  // as this check goes.
  if (ispe->u.ispe.width != colorItem->width || ispe->u.ispe.height != colorItem->height) {
    oxelDiagnosticsPrintf(diag, "Box[tmap] ispe property width/height does not match base image");
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  if (toneMapProperties.find("pasp") || toneMapProperties.find("clap") || toneMapProperties.find("irot") ||
      toneMapProperties.find("imir")) {
    oxelDiagnosticsPrintf(diag,
                          "Box[tmap] 'pasp', 'clap', 'irot' and 'imir' properties must be associated with base and "
                          "gain map items instead of 'tmap'");
    return OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE;
  }

  // The metadata and the alternate colour description are filled in even if the caller does not
  // want the gain map's pixels. Only the gain map image and its category depend on this setting.
  const bool decodeGainMap = (decoder->imageContentToDecode & OXEL_IMAGE_CONTENT_GAIN_MAP) != 0;
  if (decodeGainMap) {
    gainMap->image = oxelImageCreateEmpty();
    if (!gainMap->image) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the gain map image");
    ColorDescription gainMapColor;
    result = findColorDescription(PropertyList::ofItem(gainMapInput), &gainMapColor, diag);
    if (result != OXEL_RESULT_OK) return result;
    if (gainMapColor.nclx) {
      gainMap->image->colorPrimaries = gainMapColor.nclx->colorPrimaries;
      gainMap->image->transferCharacteristics = gainMapColor.nclx->transferCharacteristics;
      gainMap->image->matrixCoefficients = gainMapColor.nclx->matrixCoefficients;
      gainMap->image->yuvRange = gainMapColor.nclx->range;
    }
  }

  oxelROData payload;
  result = oxelDecoderItemRead(toneMapItem, decoder->io, &payload, 0, 0, diag);
  if (result != OXEL_RESULT_OK) return result;
  result = oxelParseToneMapBox(gainMap, payload.data, payload.size, diag);
  if (result == OXEL_RESULT_NOT_IMPLEMENTED) {
    // A newer tone-map version: show the base image without a gain map.
    oxelGainMapDestroy(image->gainMap);
    // The pointer has to be cleared along with the object, because later code takes a non-null
    // gainMap as present. The gain map category has not been filled yet, so no tiles will be made
    // for it either.
    image->gainMap = nullptr;
    return OXEL_RESULT_OK;
  }
  if (result != OXEL_RESULT_OK) return result;
  if (decodeGainMap) {
    // The category is filled as the last step, after the metadata has been parsed. An early return
    // above therefore leaves it empty, and prepareCategory is not called for the gain map.
    selection->categories[OXEL_ITEM_CATEGORY_GAIN_MAP] = {gainMapInput, gainMapCodecType};
    selection->gainMapItem = gainMapInput;
  }
  return OXEL_RESULT_OK;
}

// Tile items of a grid in cell order.
oxelResult buildTileOrder(const oxelMeta* meta, const oxelDecoderItem* gridItem, const oxelImageGrid& grid,
                          BlockOwner<oxelDecoderItem*>* order, uint32_t* cellCount, oxelDiagnostics* diag) {
  const uint64_t cells = uint64_t{grid.rows} * grid.columns;
  auto* table = static_cast<oxelDecoderItem**>(oxelAlloc(sizeof(oxelDecoderItem*) * (cells ? cells : 1)));
  if (!table) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the tile order of a grid");
  // The owner gets the table before any check can fail, so the error returns below need no cleanup
  // of their own.
  order->reset(table);
  memset(table, 0, sizeof(oxelDecoderItem*) * (cells ? cells : 1));
  uint64_t filled = 0;
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->inputOf != gridItem->id) continue;
    // The range test has to come first, since it guards the table access. An occupied cell means
    // that two tiles share an index.
    if (item->inputIndex >= cells || table[item->inputIndex]) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not one cell of grid item ID %u", item->id,
                  gridItem->id);
    }
    table[item->inputIndex] = item;
    ++filled;
  }
  // Duplicates were refused above, so a difference means empty cells: indices 0, 1 and 3 in a 2 x
  // 2 grid give 3 of 4. On success callers can use each entry without a null check.
  if (filled != cells) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID %u has %" PRIu64 " tiles for %" PRIu64
                " cells", gridItem->id, filled, cells);
  }
  *cellCount = static_cast<uint32_t>(cells);
  return OXEL_RESULT_OK;
}

// Replaces each byte outside printable ASCII by a dot, so a damaged type cannot put control
// characters into a message. The bytes 'a', 0, 'v', '1' become "a.v1", and the fifth char ends the
// string.
void formatTypeForMessage(const uint8_t type[4], char out[5]) {
  for (int i = 0; i < 4; ++i) out[i] = (type[i] >= 32 && type[i] <= 126) ? static_cast<char>(type[i]) : '.';
  out[4] = '\0';
}

oxelResult checkGridTiles(oxelDecoder* decoder, oxelDecoderItem* gridItem, oxelDecoderItem* const* tiles,
                          uint32_t cellCount) {
  oxelDiagnostics* diag = &decoder->diag;
  const oxelDecoderItem* first = tiles[0];
  for (uint32_t cell = 0; cell < cellCount; ++cell) {
    const oxelDecoderItem* tile = tiles[cell];
    if (!oxelBoxTypeIs(tile->type, "av01")) {
      char printable[5];
      formatTypeForMessage(tile->type, printable);
      oxelDiagnosticsPrintf(diag, "Tile item ID %u has an unknown item type '%.4s' (%02x%02x%02x%02x)", tile->id,
                            printable, tile->type[0], tile->type[1], tile->type[2], tile->type[3]);
      return OXEL_RESULT_INVALID_IMAGE_GRID;
    }
    if (tile->unsupportedEssential) {
      oxelDiagnosticsPrintf(diag, "Grid image contains tile with an unsupported property marked as essential");
      return OXEL_RESULT_INVALID_IMAGE_GRID;
    }
    // Only the first tile has to carry av1C here because the grid borrows exactly that one below.
    // For the other tiles, validateItemProperties makes the same demand.
    if (cell == 0 && !oxelItemPropertyFind(tile, "av1C")) {
      oxelDiagnosticsPrintf(diag, "Grid image's first tile is missing an %s property", "av1C");
      return OXEL_RESULT_INVALID_IMAGE_GRID;
    }
    if (memcmp(tile->type, first->type, 4) != 0) {
      oxelDiagnosticsPrintf(diag, "Tile item ID %u of type '%.4s' differs from other tile type '%.4s'", tile->id,
                            reinterpret_cast<const char*>(tile->type), reinterpret_cast<const char*>(first->type));
      return OXEL_RESULT_INVALID_IMAGE_GRID;
    }
  }
  // The grid takes its tiles' configuration; a grid that already carries one
  // keeps it (lookups take the first), so repeated resets add nothing.
  if (!oxelItemPropertyFind(gridItem, "av1C")) {
    // What is pushed is a pointer to the first tile's record, so grid and tile share it. Without
    // this entry a grid that stores no av1C, such as a derived alpha grid, would fail in
    // validateItemProperties, and a colour grid would leave finishDescription without depth and
    // format.
    auto* slot = static_cast<const oxelProperty**>(oxelArrayPush(&gridItem->properties));
    if (!slot) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the properties of a grid");
    *slot = oxelItemPropertyFind(first, "av1C");
  }
  return OXEL_RESULT_OK;
}

oxelResult createItemTile(oxelDecoder* decoder, oxelDecoderItem* item, oxelItemCategory category) {
  const oxelProperty* a1op = oxelItemPropertyFind(item, "a1op");
  // Without an a1op property the operating point is 0.
  oxelTile* tile = oxelDecoderDataCreateTile(decoder->data, OXEL_CODEC_TYPE_AV1, item->width, item->height,
                                             a1op ? a1op->u.a1op.opIndex : 0);
  if (!tile) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a tile");
  tile->input->itemCategory = category;
  // Counted as soon as the tile exists and before its samples are filled, so tileCount matches the
  // tiles created even if the fill fails. finishDescription turns these counts into tile indices.
  ++decoder->data->tileInfos[category].tileCount;
  return oxelDecodeInputFillFromItem(tile->input, item, decoder->allowProgressive, decoder->imageCountLimit,
                                     decoder->io->sizeHint, &decoder->diag);
}

oxelResult createTiles(oxelDecoder* decoder, oxelDecoderItem* item, oxelItemCategory category,
                       oxelDecoderItem* const* tiles, uint32_t cellCount) {
  // The table is null for an image that is not a grid; then the item itself becomes the only tile,
  // through the code below the loop.
  if (tiles) {
    bool allProgressive = true;
    for (uint32_t cell = 0; cell < cellCount; ++cell) {
      if (!oxelBoxTypeIs(tiles[cell]->type, "av01")) {
        return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not an AV1 image",
                    tiles[cell]->id);
      }
      const oxelResult result = createItemTile(decoder, tiles[cell], category);
      if (result != OXEL_RESULT_OK) return result;
      // One tile without progressive layers is enough to keep the whole colour grid from counting
      // as progressive. selectPrimaryItem reads the flag set on the grid item afterwards.
      allProgressive = allProgressive && tiles[cell]->progressive;
    }
    if (category == OXEL_ITEM_CATEGORY_COLOR && allProgressive) item->progressive = true;
    return OXEL_RESULT_OK;
  }
  if (item->size == 0) return fail(&decoder->diag, OXEL_RESULT_MISSING_IMAGE_ITEM, "Item ID %u has no data", item->id);
  if (!oxelBoxTypeIs(item->type, "av01")) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "Item ID %u of type '%.4s' is neither a coded image nor a grid of them", item->id,
                reinterpret_cast<const char*>(item->type));
  }
  return createItemTile(decoder, item, category);
}

// Compares field by field, so padding bytes in the structure cannot make equal configurations look
// different.
bool sameCodecConfiguration(const oxelCodecConfiguration& a, const oxelCodecConfiguration& b) {
  return a.seqProfile == b.seqProfile && a.seqLevelIdx0 == b.seqLevelIdx0 && a.seqTier0 == b.seqTier0 &&
         a.highBitdepth == b.highBitdepth && a.twelveBit == b.twelveBit && a.monochrome == b.monochrome &&
         a.chromaSubsamplingX == b.chromaSubsamplingX && a.chromaSubsamplingY == b.chromaSubsamplingY &&
         a.chromaSamplePosition == b.chromaSamplePosition;
}

// For a grid, checkGridTiles has to run first, since it may supply the av1C that is looked up
// here. The tiles are then compared with the grid's av1C, which is the first tile's unless the
// grid brought its own.
oxelResult validateItemProperties(oxelDecoder* decoder, const oxelDecoderItem* item, uint32_t strictFlags) {
  oxelDiagnostics* diag = &decoder->diag;
  const char* type = reinterpret_cast<const char*>(item->type);
  const oxelProperty* av1C = oxelItemPropertyFind(item, "av1C");
  if (!av1C) {
    oxelDiagnosticsPrintf(diag, "Item ID %u of type '%.4s' is missing mandatory %s property", item->id, type, "av1C");
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  if (oxelBoxTypeIs(item->type, "grid")) {
    const oxelMeta* meta = item->meta;
    for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
      const oxelDecoderItem* tile = oxelMetaItemAt(meta, i);
      if (tile->inputOf != item->id) continue;
      const char* tileType = reinterpret_cast<const char*>(tile->type);
      const oxelProperty* tileAv1C = oxelItemPropertyFind(tile, "av1C");
      if (!tileAv1C) {
        oxelDiagnosticsPrintf(diag, "Tile item ID %u of type '%.4s' is missing mandatory %s property", tile->id,
                              tileType, "av1C");
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      }
      if (!sameCodecConfiguration(tileAv1C->u.av1C, av1C->u.av1C)) {
        oxelDiagnosticsPrintf(diag, "The fields of the %s property of tile item ID %u of type '%.4s' differs from other tiles",
                              "av1C", tile->id, tileType);
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      }
    }
  }
  const oxelProperty* pixi = oxelItemPropertyFind(item, "pixi");
  if (!pixi) {
    if (strictFlags & OXEL_STRICT_PIXI_REQUIRED) {
      oxelDiagnosticsPrintf(diag, "[Strict] Item ID %u of type '%.4s' is missing mandatory pixi property", item->id,
                            type);
      return OXEL_RESULT_BMFF_PARSE_FAILED;
    }
  } else {
    const uint32_t depth = depthOf(av1C->u.av1C);
    // Each listed plane has to match the depth from av1C: with highBitdepth alone set, depths 10,
    // 10, 10 pass and 8, 8, 8 fail. The loop stops after four planes whatever planeCount says.
    for (uint32_t plane = 0; plane < pixi->u.pixi.planeCount && plane < 4; ++plane) {
      if (pixi->u.pixi.planeDepths[plane] != depth) {
        oxelDiagnosticsPrintf(diag, "Item ID %u depth specified by pixi property [%u] does not match %s property depth [%u]",
                              item->id, pixi->u.pixi.planeDepths[plane], "av1C", depth);
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      }
    }
  }
  if (strictFlags & OXEL_STRICT_CLAP_VALID) {
    const oxelProperty* clap = oxelItemPropertyFind(item, "clap");
    if (clap) {
      // The crop is calculated against the image size, so without ispe a clap property cannot be
      // judged, and strict mode treats that as a failure.
      const oxelProperty* ispe = oxelItemPropertyFind(item, "ispe");
      if (!ispe) {
        oxelDiagnosticsPrintf(diag, "[Strict] Item ID %u is missing an ispe property, so its clap property cannot be validated",
                              item->id);
        return OXEL_RESULT_BMFF_PARSE_FAILED;
      }
      oxelCropRect rect;
      if (!oxelCropRectFromCleanApertureBox(&rect, &clap->u.clap, ispe->u.ispe.width, ispe->u.ispe.height, diag)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "[Strict] Item ID %u has an invalid clap property", item->id);
      }
    }
  }
  return OXEL_RESULT_OK;
}

// Chooses and checks one category's image: grid layout, tiles, properties.
oxelResult prepareCategory(oxelDecoder* decoder, Selection* selection, oxelItemCategory category) {
  oxelDecoderData* data = decoder->data;
  CategorySelection& chosen = selection->categories[category];
  oxelDecoderItem* item = chosen.item;
  const oxelDecoderItem* colorItem = selection->categories[OXEL_ITEM_CATEGORY_COLOR].item;
  // An alpha item without a size borrows the colour item's. This has to happen before the tiles
  // are created, because a single item's tile takes its size from the item.
  if (category == OXEL_ITEM_CATEGORY_ALPHA && item->width == 0 && item->height == 0) {
    if (decoder->strictFlags & OXEL_STRICT_ALPHA_ISPE_REQUIRED) {
      return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "[Strict] Alpha auxiliary image item ID [%u] is missing a mandatory ispe property", item->id);
    }
    item->width = colorItem->width;
    item->height = colorItem->height;
  }
  const oxelImageGrid& grid = data->tileInfos[category].grid;
  BlockOwner<oxelDecoderItem*> tiles;
  uint32_t cellCount = 0;
  // A row count above 0 is what marks the category as a grid. For a single image the table stays
  // null and createTiles takes its other path.
  if (grid.rows > 0) {
    oxelResult result = buildTileOrder(data->meta, item, grid, &tiles, &cellCount, &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    result = checkGridTiles(decoder, item, tiles.get(), cellCount);
    if (result != OXEL_RESULT_OK) return result;
  }
  const bool decodeColorOrAlpha = (decoder->imageContentToDecode & OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA) != 0;
  // Colour and alpha layouts are checked even when only the gain map is wanted, but no tiles are
  // made for them and their properties are not validated. The gain map category has an item only
  // if its content was requested, so it needs no such test.
  if (!decodeColorOrAlpha && category != OXEL_ITEM_CATEGORY_GAIN_MAP) return OXEL_RESULT_OK;
  oxelResult result = createTiles(decoder, item, category, tiles.get(), cellCount);
  if (result != OXEL_RESULT_OK) return result;
  uint32_t strictFlags = decoder->strictFlags;
  if (category == OXEL_ITEM_CATEGORY_ALPHA && selection->alphaIsDerivedGrid) strictFlags &= ~OXEL_STRICT_PIXI_REQUIRED;
  return validateItemProperties(decoder, item, strictFlags);
}

oxelResult selectPrimaryItem(oxelDecoder* decoder, Selection* selection) {
  oxelDecoderData* data = decoder->data;
  oxelMeta* meta = data->meta;
  oxelDiagnostics* diag = &decoder->diag;
  oxelImage* image = decoder->image;

  if (meta->primaryItemID == 0) {
    oxelDiagnosticsPrintf(diag, "Primary item not specified");
    return OXEL_RESULT_MISSING_IMAGE_ITEM;
  }
  oxelDecoderItem* colorItem = oxelMetaItem(meta, meta->primaryItemID);
  if (!colorItem || oxelDecoderItemShouldBeSkipped(colorItem)) {
    oxelDiagnosticsPrintf(diag, "Primary item not found");
    return OXEL_RESULT_MISSING_IMAGE_ITEM;
  }
  CategorySelection& color = selection->categories[OXEL_ITEM_CATEGORY_COLOR];
  color.item = colorItem;
  oxelResult result =
      selectImageItem(decoder, colorItem, &data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].grid, &color.codecType);
  if (result != OXEL_RESULT_OK) return result;

  CategorySelection& alpha = selection->categories[OXEL_ITEM_CATEGORY_ALPHA];
  // The first usable alpha auxiliary in item order wins. An alpha item stored for the whole image
  // takes precedence over one derived from the tiles, which is tried only when this search finds
  // nothing.
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (!oxelDecoderItemShouldBeSkipped(item) && isAlphaAuxiliary(item, colorItem->id)) {
      alpha.item = item;
      break;
    }
  }
  if (alpha.item) {
    result = selectImageItem(decoder, alpha.item, &data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].grid, &alpha.codecType);
    if (result != OXEL_RESULT_OK) return result;
  } else if (oxelBoxTypeIs(colorItem->type, "grid")) {
    result = deriveAlphaGrid(decoder, colorItem, data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].grid, &alpha.item);
    if (result != OXEL_RESULT_OK) return result;
    if (alpha.item) {
      alpha.codecType = OXEL_CODEC_TYPE_AV1;
      selection->alphaIsDerivedGrid = true;
    }
  }

  // A 'tmap' item is looked for only if the file declares the brand; without it such items are
  // ignored. The colour item has to be chosen by now, since selectGainMap compares each base with
  // it.
  if (hasCompatibleBrand(data, "tmap")) {
    result = selectGainMap(decoder, selection);
    if (result != OXEL_RESULT_OK) return result;
  }

  result = readMetadata(decoder, meta, colorItem->id);
  if (result != OXEL_RESULT_OK) return result;

  // A still image has no timing of its own, so it is presented as one picture that lasts one
  // second on a timescale of 1. An imageIndex of -1 means that no image has been reached yet.
  decoder->imageTiming = {1, 0.0, 0, 1.0, 1};
  decoder->timescale = 1;
  decoder->duration = 1.0;
  decoder->durationInTimescales = 1;
  decoder->imageIndex = -1;
  decoder->imageCount = 1;

  // Going through the categories by index puts their tiles next to each other in index order,
  // which the first-tile sums in finishDescription depend on.
  for (int c = 0; c < OXEL_ITEM_CATEGORY_COUNT; ++c) {
    if (!selection->categories[c].item) continue;
    result = prepareCategory(decoder, selection, static_cast<oxelItemCategory>(c));
    if (result != OXEL_RESULT_OK) return result;
  }

  if (colorItem->progressive) {
    decoder->progressiveState = OXEL_PROGRESSIVE_STATE_AVAILABLE;
    if (data->tiles.count > 0) {
      const oxelTile* first = oxelDecoderDataTile(data, 0);
      // The samples of a progressive item are its successive layers, so each counts as an image: 3
      // samples give an imageCount of 3. With a single sample, or with no tiles because colour was
      // not requested, the state stays at AVAILABLE and the count at 1.
      if (first->input->samples.count >= 2) {
        decoder->imageCount = static_cast<int32_t>(first->input->samples.count);
        decoder->progressiveState = OXEL_PROGRESSIVE_STATE_ACTIVE;
      }
    }
  }

  decoder->alphaPresent = alpha.item != nullptr;
  image->width = colorItem->width;
  image->height = colorItem->height;
  // Premultiplication is recorded as a 'prem' reference from the colour item to the alpha item.
  // Only a reference to the alpha item actually chosen counts.
  image->alphaPremultiplied = alpha.item && oxelItemRefersTo(colorItem, "prem", alpha.item->id);

  if (selection->gainMapItem) {
    // selectGainMap sets gainMapItem only after it has created this image, so the test guards an
    // agreement between the two functions and not a property of the file.
    if (!image->gainMap || !image->gainMap->image) {
      return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "The gain map item was chosen without a gain map image");
    }
    oxelImage* gainMapImage = image->gainMap->image;
    gainMapImage->width = selection->gainMapItem->width;
    gainMapImage->height = selection->gainMapItem->height;
    const oxelProperty* av1C = oxelItemPropertyFind(selection->gainMapItem, "av1C");
    if (!av1C) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Gain map item ID %u is missing mandatory av1C property",
                  selection->gainMapItem->id);
    }
    describeFromCodecConfiguration(gainMapImage, av1C->u.av1C);
  }
  selection->colorProperties = PropertyList::ofItem(colorItem);
  return OXEL_RESULT_OK;
}

bool trackIsCodedVisual(const oxelTrack* track) {
  return track->id != 0 && track->sampleTable && track->sampleTable->chunks.count > 0 &&
         oxelSampleTableHasFormat(track->sampleTable, "av01");
}

// A track becomes a single tile whose samples are the frames of the sequence, so its category has
// exactly one tile. The samples are bounded by the decoder's image count limit.
oxelResult createTrackTile(oxelDecoder* decoder, const oxelTrack* track, oxelItemCategory category) {
  oxelTile* tile = oxelDecoderDataCreateTile(decoder->data, OXEL_CODEC_TYPE_AV1, track->width, track->height, 0);
  if (!tile) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a track's tile");
  tile->input->itemCategory = category;
  decoder->data->tileInfos[category].tileCount = 1;
  return oxelSampleTableCreateSamples(&tile->input->samples, track->sampleTable, decoder->imageCountLimit,
                                      decoder->io->sizeHint, &decoder->diag);
}

oxelResult selectTracks(oxelDecoder* decoder, Selection* selection) {
  oxelDecoderData* data = decoder->data;
  oxelDiagnostics* diag = &decoder->diag;
  const oxelTrack* colorTrack = nullptr;
  for (uint32_t i = 0; i < data->tracks.count; ++i) {
    const oxelTrack* track = oxelArrayAt<oxelTrack>(&data->tracks, i);
    // A track that is auxiliary to another one, such as an alpha track, cannot be the colour
    // track. The first coded AV1 track that stands alone is taken.
    if (trackIsCodedVisual(track) && track->auxiliaryOf == 0) {
      colorTrack = track;
      break;
    }
  }
  if (!colorTrack) {
    oxelDiagnosticsPrintf(diag, "Failed to find AV1 color track");
    return OXEL_RESULT_NO_CONTENT;
  }
  const oxelArray* colorProperties = oxelSampleTableGetProperties(colorTrack->sampleTable, "av01");
  if (!colorProperties) {
    oxelDiagnosticsPrintf(diag, "Failed to find AV1 color track's color properties");
    return OXEL_RESULT_BMFF_PARSE_FAILED;
  }
  selection->colorProperties = PropertyList::ofArray(colorProperties);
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
    // Only an interpreted auxi record that names another purpose rules the track out. An auxiliary
    // track of the colour track without auxi is taken as alpha.
    if (auxi && !auxi->isOpaque && !oxelIsAlphaURN(auxi->u.auxC.auxType)) continue;
    alphaTrack = track;
    break;
  }

  // The colour tile has to be created first: the image count below is read from tile 0, and
  // colorFromSequenceHeader looks there as well.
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
  // A timescale of 0 would make this a division by zero, so the duration is then reported as 0.
  // Otherwise 90000 units at a timescale of 30000 give 3.0 seconds.
  decoder->duration = decoder->timescale ? static_cast<double>(decoder->durationInTimescales) /
                                               static_cast<double>(decoder->timescale)
                                         : 0.0;
  data->sourceSampleTable = colorTrack->sampleTable;
  memset(&decoder->imageTiming, 0, sizeof(decoder->imageTiming));
  decoder->repetitionCount = colorTrack->repetitionCount;
  decoder->alphaPresent = alphaTrack != nullptr;
  decoder->image->width = colorTrack->width;
  decoder->image->height = colorTrack->height;
  decoder->image->alphaPremultiplied = alphaTrack && colorTrack->premultipliedBy == alphaTrack->id;
  return OXEL_RESULT_OK;
}

// Two absent properties agree, and one present against one absent does not. When both exist, the
// first valueSize bytes of their unions are compared, so the caller has to pass the size of the
// member that belongs to the property type.
bool sameTransform(const oxelProperty* a, const oxelProperty* b, size_t valueSize) {
  if (!a || !b) return !a && !b;
  return memcmp(&a->u, &b->u, valueSize) == 0;
}

// Finds the colour description in the coded data when no 'colr' gave one.
oxelResult colorFromSequenceHeader(oxelDecoder* decoder) {
  oxelDecoderData* data = decoder->data;
  if (data->tiles.count == 0) return OXEL_RESULT_OK;
  oxelTile* tile = oxelDecoderDataTile(data, 0);
  if (tile->input->samples.count == 0) return OXEL_RESULT_OK;
  oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, 0);
  // Sequence headers sit at the start of the first sample; read growing
  // prefixes so that a stream delivers only what the search needs.
  for (size_t prefix = 64;; prefix += 64) {
    // For a sample of 150 bytes the lengths tried are 64, 128 and 150. For a long sample the
    // search ends after the prefix of 4096 bytes.
    const size_t n = prefix < sample->size ? prefix : sample->size;
    const oxelResult result = oxelDecodeSamplePrepare(decoder, sample, n);
    if (result != OXEL_RESULT_OK) return result;
    // The sample may hold more or fewer bytes than asked for. The smaller number is used, so the
    // parser neither runs past the data nor sees more than the current prefix.
    const oxelROData bytes = {sample->data.data, sample->data.size < n ? sample->data.size : n};
    oxelSequenceHeader header;
    if (oxelSequenceHeaderParse(&header, &bytes, tile->codecType)) {
      decoder->image->colorPrimaries = header.colorPrimaries;
      decoder->image->transferCharacteristics = header.transferCharacteristics;
      decoder->image->matrixCoefficients = header.matrixCoefficients;
      decoder->image->yuvRange = header.range;
      data->cicpSet = true;
      return OXEL_RESULT_OK;
    }
    // Finding no sequence header is not an error: the image keeps the colour values it was created
    // with, and cicpSet stays false.
    if (n >= 4096 || n >= sample->size) return OXEL_RESULT_OK;
  }
}

oxelResult finishDescription(oxelDecoder* decoder, const Selection& selection) {
  oxelDecoderData* data = decoder->data;
  oxelDiagnostics* diag = &decoder->diag;
  oxelImage* image = decoder->image;
  const PropertyList& properties = selection.colorProperties;

  uint32_t firstTile = 0;
  for (oxelTileInfo& info : data->tileInfos) {
    // A running sum over the tile counts: 4, 4 and 1 tiles give first indices 0, 4 and 8. An
    // absent category adds nothing. This is correct only because the tiles were created in the
    // same order.
    info.firstTileIndex = firstTile;
    firstTile += info.tileCount;
  }
  for (uint32_t t = 0; t < data->tiles.count; ++t) {
    const oxelTile* tile = oxelDecoderDataTile(data, t);
    for (uint32_t s = 0; s < tile->input->samples.count; ++s) {
      const oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, s);
      // An empty sample is refused here for all tiles at once, before any pixel is decoded, and
      // the message names its position.
      if (sample->size == 0) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Sample %u of tile %u is empty", s, t);
      }
      if (tile->input->itemCategory == OXEL_ITEM_CATEGORY_COLOR) decoder->ioStats.colorOBUSize += sample->size;
      if (tile->input->itemCategory == OXEL_ITEM_CATEGORY_ALPHA) decoder->ioStats.alphaOBUSize += sample->size;
    }
  }

  ColorDescription color;
  oxelResult result = findColorDescription(properties, &color, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (color.icc) {
    result = readProfile(decoder->io, *color.icc, &image->icc, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (color.nclx) {
    image->colorPrimaries = color.nclx->colorPrimaries;
    image->transferCharacteristics = color.nclx->transferCharacteristics;
    image->matrixCoefficients = color.nclx->matrixCoefficients;
    image->yuvRange = color.nclx->range;
    // Codes from a 'colr' property take precedence over those in the coded data. An ICC profile
    // alone does not set the flag, so the sequence header is still searched in that case.
    data->cicpSet = true;
  }

  const oxelProperty* pasp = properties.find("pasp");
  const oxelProperty* clap = properties.find("clap");
  const oxelProperty* irot = properties.find("irot");
  const oxelProperty* imir = properties.find("imir");
  if (const oxelProperty* clli = properties.find("clli")) image->clli = clli->u.clli;
  if (pasp) {
    image->transformFlags |= OXEL_TRANSFORM_PASP;
    image->pasp = pasp->u.pasp;
  }
  if (clap) {
    image->transformFlags |= OXEL_TRANSFORM_CLAP;
    image->clap = clap->u.clap;
  }
  if (irot) {
    image->transformFlags |= OXEL_TRANSFORM_IROT;
    image->irot = irot->u.irot;
  }
  if (imir) {
    image->transformFlags |= OXEL_TRANSFORM_IMIR;
    image->imir = imir->u.imir;
  }

  // The gain map is applied to the base pixel by pixel, so both have to be cropped, rotated and
  // mirrored alike. A property that only one of them carries is a mismatch too.
  if (selection.gainMapItem) {
    const oxelDecoderItem* gainMapItem = selection.gainMapItem;
    if (!sameTransform(pasp, oxelItemPropertyFind(gainMapItem, "pasp"), sizeof(oxelPixelAspectRatioBox))) {
      oxelDiagnosticsPrintf(diag, "Pixel aspect ratio property mismatch between input items of tone-mapping derived image item");
      return OXEL_RESULT_DECODE_GAIN_MAP_FAILED;
    }
    if (!sameTransform(clap, oxelItemPropertyFind(gainMapItem, "clap"), sizeof(oxelCleanApertureBox))) {
      oxelDiagnosticsPrintf(diag, "Clean aperture property mismatch between input items of tone-mapping derived image item");
      return OXEL_RESULT_DECODE_GAIN_MAP_FAILED;
    }
    if (!sameTransform(irot, oxelItemPropertyFind(gainMapItem, "irot"), sizeof(oxelImageRotation))) {
      oxelDiagnosticsPrintf(diag, "Rotation property mismatch between input items of tone-mapping derived image item");
      return OXEL_RESULT_DECODE_GAIN_MAP_FAILED;
    }
    if (!sameTransform(imir, oxelItemPropertyFind(gainMapItem, "imir"), sizeof(oxelImageMirror))) {
      oxelDiagnosticsPrintf(diag, "Mirroring property mismatch between input items of tone-mapping derived image item");
      return OXEL_RESULT_DECODE_GAIN_MAP_FAILED;
    }
  }

  if (!data->cicpSet) {
    result = colorFromSequenceHeader(decoder);
    if (result != OXEL_RESULT_OK) return result;
  }

  // Depth, pixel format and chroma position come from this record. For a colour grid it may be the
  // one that checkGridTiles borrowed from the first tile.
  const oxelProperty* av1C = properties.find("av1C");
  if (!av1C) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "The colour image is missing mandatory av1C property");
  describeFromCodecConfiguration(image, av1C->u.av1C);

  result = pushOpaqueProperties(properties, image, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (selection.gainMapItem) {
    // The gain map's opaque properties go to its own image, apart from those of the colour image.
    // gainMapItem is set only when that image exists, so the pointers need no check.
    return pushOpaqueProperties(PropertyList::ofItem(selection.gainMapItem), image->gainMap->image, diag);
  }
  return OXEL_RESULT_OK;
}

}  // namespace

// True for items that cannot serve as colour, alpha or gain map: those without data, with an
// essential property that is not supported, of a type other than 'av01' or 'grid', or with a
// 'thmb' reference, which marks a thumbnail of another item.
bool oxelDecoderItemShouldBeSkipped(const oxelDecoderItem* item) {
  return item->size == 0 || item->unsupportedEssential || !isImageType(item->type) || oxelItemHasReference(item, "thmb");
}

}  // namespace oxel

using namespace oxel;

extern "C" OXEL_API oxelResult oxelDecoderReset(oxelDecoder* decoder) {
  oxelDiagnosticsClearError(&decoder->diag);
  oxelDecoderData* data = decoder->data;
  // Without parsed data there is nothing to rebuild, and the reset succeeds without touching the
  // image.
  if (!data) return OXEL_RESULT_OK;
  // A row count left over from an earlier run would make prepareCategory take a single image for a
  // grid, so the layouts are zeroed before anything is selected.
  for (oxelTileInfo& info : data->tileInfos) memset(&info.grid, 0, sizeof(info.grid));
  oxelDecoderDataClearTiles(data);
  // The previous image is destroyed and replaced, so a pointer to decoder->image or its planes
  // taken before the reset is no longer valid. If the selection fails later, the new image stays
  // in place, possibly filled only in part.
  if (decoder->image) oxelImageDestroy(decoder->image);
  decoder->image = oxelImageCreateEmpty();
  if (!decoder->image) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the image");
  data->cicpSet = false;
  decoder->ioStats = {0, 0};
  decoder->progressiveState = OXEL_PROGRESSIVE_STATE_UNAVAILABLE;
  data->sourceSampleTable = nullptr;
  data->timingCursor = {};

  // The automatic choice is made on a local copy, so requestedSource keeps the caller's setting
  // and the next reset decides afresh. The source actually used is stored in data->source.
  oxelDecoderSource source = decoder->requestedSource;
  if (source == OXEL_DECODER_SOURCE_AUTO) {
    // The major brand decides first: 'avis' means tracks and 'avif' the primary item. With another
    // brand the tracks are used if there are any, so a 'mif1' file with one track is read as a
    // sequence and one without tracks as a still image.
    if (oxelBoxTypeIs(data->majorBrand, "avis")) {
      source = OXEL_DECODER_SOURCE_TRACKS;
    } else if (oxelBoxTypeIs(data->majorBrand, "avif") || data->tracks.count == 0) {
      source = OXEL_DECODER_SOURCE_PRIMARY_ITEM;
    } else {
      source = OXEL_DECODER_SOURCE_TRACKS;
    }
  }
  data->source = source;

  Selection selection;
  const oxelResult result =
      source == OXEL_DECODER_SOURCE_TRACKS ? selectTracks(decoder, &selection) : selectPrimaryItem(decoder, &selection);
  if (result != OXEL_RESULT_OK) return result;
  return finishDescription(decoder, selection);
}
