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
#include "stream/ro_stream.h"

namespace oxel {
namespace {

// The properties that describe an image: an item's associations (pointers)
// or the records of a track's sample description.
class PropertyList {
 public:
  static PropertyList ofItem(const oxelDecoderItem* item) { return PropertyList(&item->properties, true); }
  static PropertyList ofArray(const oxelArray* array) { return PropertyList(array, false); }

  uint32_t count() const { return array_ ? array_->count : 0; }
  const oxelProperty* at(uint32_t i) const {
    return pointers_ ? *oxelArrayAt<const oxelProperty*>(array_, i) : oxelArrayAt<oxelProperty>(array_, i);
  }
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

// One category's image as the selection chose it: an item, or the alpha
// grid derived from per-tile alpha planes, which is no item of the file.
struct ChosenImage {
  const oxelDecoderItem* item = nullptr;  // null for the derived alpha grid
  ItemState* state = nullptr;       // the item's
  bool derived = false;
  uint32_t id = 0;  // the item's; the derived grid is named by the smallest ID the file leaves free
  const char* type = "";
  PropertyList properties = PropertyList::ofArray(nullptr);  // none for the derived grid
  // Its own, or for a grid without one its first tile's, once the tiles are checked.
  const oxelProperty* av1C = nullptr;
  oxelCodecType codecType = OXEL_CODEC_TYPE_UNKNOWN;
  // A grid's tiles in cell order: built from the 'dimg' inputs, or brought
  // by the derived grid (where one alpha plane may fill several cells).
  BlockOwner<const oxelDecoderItem*> tiles;
  uint32_t tileCount = 0;

  bool present() const { return item || derived; }
};

oxelResult chooseItem(const oxelDecoderData* data, ChosenImage* chosen, const oxelDecoderItem* item,
                      oxelCodecType codecType, oxelDiagnostics* diag) {
  chosen->state = itemStateOf(data, item);
  if (!chosen->state) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID %u was chosen without a state", item->id);
  chosen->item = item;
  chosen->id = item->id;
  chosen->type = reinterpret_cast<const char*>(item->type);
  chosen->properties = PropertyList::ofItem(item);
  chosen->av1C = oxelItemPropertyFind(item, "av1C");
  chosen->codecType = codecType;
  return OXEL_RESULT_OK;
}

struct Selection {
  ChosenImage categories[OXEL_ITEM_CATEGORY_COUNT];
  const oxelDecoderItem* gainMapItem = nullptr;  // the gain map input of the 'tmap' item, when decoded
  PropertyList colorProperties = PropertyList::ofArray(nullptr);
  const oxelProperty* colorAv1C = nullptr;
};

uint32_t depthOf(const oxelCodecConfiguration& av1C) {
  return av1C.twelveBit ? 12 : (av1C.highBitdepth ? 10 : 8);
}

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

bool hasCompatibleBrand(const oxelDecoderData* data, const char* brand) {
  for (uint32_t i = 0; i < data->compatibleBrands.count; ++i)
    if (oxelBoxTypeIs(oxelArrayAt<uint8_t>(&data->compatibleBrands, 0) + size_t{i} * 4, brand)) return true;
  return false;
}

bool hasAlphaAuxC(const oxelDecoderItem* item) {
  const oxelProperty* auxC = oxelItemPropertyFind(item, "auxC");
  return auxC && oxelIsAlphaURN(auxC->u.auxC.auxType);
}

bool isAlphaAuxiliary(const oxelDecoderItem* item, uint32_t id) {
  return oxelItemRefersTo(item, "auxl", id) && hasAlphaAuxC(item);
}

bool isImageType(const uint8_t type[4]) { return oxelBoxTypeIs(type, "av01") || oxelBoxTypeIs(type, "grid"); }

// Number of 'dimg' inputs of an item, and whether one of them is coded AV1.
void countInputs(const oxelMeta* meta, uint32_t id, uint32_t* count, bool* anyAV1) {
  *count = 0;
  *anyAV1 = false;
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
    if (inputCount != grid->rows * grid->columns) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Grid image item ID %u has %u tiles, its layout needs %u x %u", item->id, inputCount, grid->rows,
                  grid->columns);
    }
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
  return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID %u of type '%.4s' is not an image", item->id,
              reinterpret_cast<const char*>(item->type));
}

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
  const uint64_t cells = uint64_t{colorGrid.rows} * colorGrid.columns;
  if (cells == 0) return OXEL_RESULT_OK;

  // Alpha auxiliaries per item index, counted in one pass so that large
  // grids do not cost a scan of all items per tile.
  struct Auxiliary {
    const oxelDecoderItem* first;
    uint32_t count;
  };
  BlockOwner<Auxiliary> auxiliaries(static_cast<Auxiliary*>(oxelAlloc(sizeof(Auxiliary) * (itemCount ? itemCount : 1))));
  BlockOwner<const oxelDecoderItem*> table(
      static_cast<const oxelDecoderItem**>(oxelAlloc(sizeof(const oxelDecoderItem*) * cells)));
  if (!auxiliaries.get() || !table.get()) {
    return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the alpha tiles of a grid");
  }
  memset(auxiliaries.get(), 0, sizeof(Auxiliary) * (itemCount ? itemCount : 1));
  memset(table.get(), 0, sizeof(const oxelDecoderItem*) * cells);
  for (uint32_t i = 0; i < itemCount; ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (!hasAlphaAuxC(item)) continue;
    // An alpha plane may serve several items; it counts for each of them.
    for (uint32_t r = 0; r < oxelItemReferenceCount(item); ++r) {
      const oxelItemReference* reference = oxelItemReferenceAt(item, r);
      if (!oxelBoxTypeIs(reference->type, "auxl")) continue;
      const int64_t target = oxelMetaItemIndexOf(meta, reference->toID);
      if (target < 0) continue;
      Auxiliary& entry = auxiliaries.get()[target];
      if (entry.count++ == 0) entry.first = item;
    }
  }

  uint32_t filled = 0;
  for (uint32_t i = 0; i < itemCount; ++i) {
    const oxelDecoderItem* tile = oxelMetaItemAt(meta, i);
    if (tile->inputOf != colorItem->id) continue;
    const Auxiliary& entry = auxiliaries.get()[i];
    if (entry.count == 0) return OXEL_RESULT_OK;
    if (entry.count > 1) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u has more than one alpha auxiliary",
                  tile->id);
    }
    const oxelDecoderItem* alphaTile = entry.first;
    if (alphaTile->inputOf != 0) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Alpha item ID %u of tile item ID %u is already the input of item ID %u", alphaTile->id, tile->id,
                  alphaTile->inputOf);
    }
    if (tile->inputIndex >= cells || table.get()[tile->inputIndex]) {
      return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not one cell of the grid",
                  tile->id);
    }
    table.get()[tile->inputIndex] = alphaTile;
    ++filled;
  }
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
  alpha->derived = true;
  alpha->id = smallestUnusedItemID(meta);
  alpha->type = "grid";
  alpha->codecType = OXEL_CODEC_TYPE_AV1;
  alpha->tiles.reset(table.release());
  alpha->tileCount = static_cast<uint32_t>(cells);
  data->tileInfos[OXEL_ITEM_CATEGORY_ALPHA].grid = colorGrid;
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

oxelResult findColorDescription(const PropertyList& properties, ColorDescription* out, oxelDiagnostics* diag) {
  for (uint32_t i = 0; i < properties.count(); ++i) {
    const oxelProperty* property = properties.at(i);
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
oxelResult readMetadata(oxelDecoder* decoder, const oxelMeta* meta, uint32_t filter) {
  const DecoderSettings& settings = decoder->data->settings;
  if ((settings.ignoreExif && settings.ignoreXMP) || oxelMetaItemCount(meta) == 0) return OXEL_RESULT_OK;
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->size == 0 || item->unsupportedEssential) continue;
    if (filter != 0 && !oxelItemRefersTo(item, "cdsc", filter)) continue;
    const bool isExif = oxelBoxTypeIs(item->type, "Exif") && !settings.ignoreExif;
    const bool isXMP = oxelBoxTypeIs(item->type, "mime") && !settings.ignoreXMP &&
                       strcmp(item->contentType, "application/rdf+xml") == 0;
    if (!isExif && !isXMP) continue;
    oxelROData payload;
    oxelResult result = oxelDecoderItemRead(decoder->data, item, decoder->io, &payload, 0, 0, &decoder->diag);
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
    if (item->inputIndex < 2) {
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
    const Inputs& entry = inputs.get()[i];
    if (entry.duplicate) {
      return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                  "box[dimg] for 'tmap' item %u must have exactly 2 entries with distinct ids", item->id);
    }
    if (entry.count != 2 || !entry.byIndex[0] || !entry.byIndex[1]) {
      return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                  "box[dimg] for 'tmap' item %d must have exactly 2 entries with distinct ids",
                  static_cast<int>(item->id));
    }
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

  if (oxelDecoderItemShouldBeSkipped(gainMapInput)) {
    return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                "Box[tmap] gain map item %d is not a supported image type", static_cast<int>(gainMapInput->id));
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
    gainMap->altPlaneCount = pixi->u.pixi.planeCount;
    gainMap->altDepth = pixi->u.pixi.planeDepths[0];
  }

  const oxelProperty* ispe = toneMapProperties.find("ispe");
  if (!ispe) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[tmap] missing mandatory ispe property");
  }
  if (ispe->u.ispe.width != color.state->width || ispe->u.ispe.height != color.state->height) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[tmap] ispe property width/height does not match base image");
  }
  if (toneMapProperties.find("pasp") || toneMapProperties.find("clap") || toneMapProperties.find("irot") ||
      toneMapProperties.find("imir")) {
    return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                "Box[tmap] 'pasp', 'clap', 'irot' and 'imir' properties must be associated with base and "
                "gain map items instead of 'tmap'");
  }

  const bool decodeGainMap = (decoder->data->settings.imageContentToDecode & OXEL_IMAGE_CONTENT_GAIN_MAP) != 0;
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
  if (decodeGainMap) {
    result = chooseItem(data, &selection->categories[OXEL_ITEM_CATEGORY_GAIN_MAP], gainMapInput, gainMapCodecType,
                        diag);
    if (result != OXEL_RESULT_OK) return result;
    selection->gainMapItem = gainMapInput;
  }
  return OXEL_RESULT_OK;
}

// Tile items of a grid item in cell order.
oxelResult buildTileOrder(const oxelMeta* meta, ChosenImage* grid, const oxelImageGrid& layout,
                          oxelDiagnostics* diag) {
  const uint64_t cells = uint64_t{layout.rows} * layout.columns;
  auto* table = static_cast<const oxelDecoderItem**>(oxelAlloc(sizeof(const oxelDecoderItem*) * (cells ? cells : 1)));
  if (!table) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the tile order of a grid");
  grid->tiles.reset(table);
  memset(table, 0, sizeof(const oxelDecoderItem*) * (cells ? cells : 1));
  uint64_t filled = 0;
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->inputOf != grid->id) continue;
    if (item->inputIndex >= cells || table[item->inputIndex]) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not one cell of grid item ID %u", item->id,
                  grid->id);
    }
    table[item->inputIndex] = item;
    ++filled;
  }
  if (filled != cells) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID %u has %" PRIu64 " tiles for %" PRIu64
                " cells", grid->id, filled, cells);
  }
  grid->tileCount = static_cast<uint32_t>(cells);
  return OXEL_RESULT_OK;
}

// The derived alpha grid needs one alpha plane per cell: a plane that fills
// several cells leaves the grid with fewer tiles than cells.
oxelResult checkDerivedTiles(const oxelMeta* meta, const ChosenImage& grid, oxelDiagnostics* diag) {
  const uint32_t itemCount = oxelMetaItemCount(meta);
  BlockOwner<bool> seen(static_cast<bool*>(oxelAlloc(itemCount ? itemCount : 1)));
  if (!seen.get()) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the tile order of a grid");
  memset(seen.get(), 0, itemCount ? itemCount : 1);
  uint64_t distinct = 0;
  for (uint32_t cell = 0; cell < grid.tileCount; ++cell) {
    const int64_t position = oxelMetaItemIndexOf(meta, grid.tiles.get()[cell]->id);
    if (position < 0 || seen.get()[position]) continue;
    seen.get()[position] = true;
    ++distinct;
  }
  if (distinct != grid.tileCount) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID %u has %" PRIu64 " tiles for %" PRIu64
                " cells", grid.id, distinct, uint64_t{grid.tileCount});
  }
  return OXEL_RESULT_OK;
}

void formatTypeForMessage(const uint8_t type[4], char out[5]) {
  for (int i = 0; i < 4; ++i) out[i] = (type[i] >= 32 && type[i] <= 126) ? static_cast<char>(type[i]) : '.';
  out[4] = '\0';
}

oxelResult checkGridTiles(oxelDecoder* decoder, ChosenImage* grid) {
  oxelDiagnostics* diag = &decoder->diag;
  const oxelDecoderItem* const* tiles = grid->tiles.get();
  const oxelDecoderItem* first = tiles[0];
  for (uint32_t cell = 0; cell < grid->tileCount; ++cell) {
    const oxelDecoderItem* tile = tiles[cell];
    if (!oxelBoxTypeIs(tile->type, "av01")) {
      char printable[5];
      formatTypeForMessage(tile->type, printable);
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Tile item ID %u has an unknown item type '%.4s' (%02x%02x%02x%02x)", tile->id, printable,
                  tile->type[0], tile->type[1], tile->type[2], tile->type[3]);
    }
    if (tile->unsupportedEssential) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Grid image contains tile with an unsupported property marked as essential");
    }
    if (cell == 0 && !oxelItemPropertyFind(tile, "av1C")) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image's first tile is missing an %s property", "av1C");
    }
    if (memcmp(tile->type, first->type, 4) != 0) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Tile item ID %u of type '%.4s' differs from other tile type '%.4s'", tile->id,
                  reinterpret_cast<const char*>(tile->type), reinterpret_cast<const char*>(first->type));
    }
  }
  // A grid without a configuration of its own takes its tiles'.
  if (!grid->av1C) grid->av1C = oxelItemPropertyFind(first, "av1C");
  return OXEL_RESULT_OK;
}

oxelResult createItemTile(oxelDecoder* decoder, const oxelDecoderItem* item, oxelItemCategory category) {
  oxelDecoderData* data = decoder->data;
  ItemState* state = itemStateOf(data, item);
  if (!state) return fail(&decoder->diag, OXEL_RESULT_INTERNAL_ERROR, "Tile item ID %u has no state", item->id);
  const oxelProperty* a1op = oxelItemPropertyFind(item, "a1op");
  oxelTile* tile = oxelDecoderDataCreateTile(data, OXEL_CODEC_TYPE_AV1, state->width, state->height,
                                             a1op ? a1op->u.a1op.opIndex : 0);
  if (!tile) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a tile");
  tile->input->itemCategory = category;
  ++data->tileInfos[category].tileCount;
  const DecoderSettings& settings = data->settings;
  return oxelDecodeInputFillFromItem(tile->input, item, &state->progressive, settings.allowProgressive,
                                     settings.imageCountLimit, decoder->io->sizeHint, &decoder->diag);
}

oxelResult createTiles(oxelDecoder* decoder, const ChosenImage& chosen, oxelItemCategory category) {
  const oxelDecoderItem* const* tiles = chosen.tiles.get();
  if (tiles) {
    bool allProgressive = true;
    for (uint32_t cell = 0; cell < chosen.tileCount; ++cell) {
      if (!oxelBoxTypeIs(tiles[cell]->type, "av01")) {
        return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not an AV1 image",
                    tiles[cell]->id);
      }
      const oxelResult result = createItemTile(decoder, tiles[cell], category);
      if (result != OXEL_RESULT_OK) return result;
      allProgressive = allProgressive && itemStateOf(decoder->data, tiles[cell])->progressive;
    }
    if (category == OXEL_ITEM_CATEGORY_COLOR && allProgressive) chosen.state->progressive = true;
    return OXEL_RESULT_OK;
  }
  const oxelDecoderItem* item = chosen.item;
  if (item->size == 0) return fail(&decoder->diag, OXEL_RESULT_MISSING_IMAGE_ITEM, "Item ID %u has no data", item->id);
  if (!oxelBoxTypeIs(item->type, "av01")) {
    return fail(&decoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "Item ID %u of type '%.4s' is neither a coded image nor a grid of them", item->id,
                reinterpret_cast<const char*>(item->type));
  }
  return createItemTile(decoder, item, category);
}

bool sameCodecConfiguration(const oxelCodecConfiguration& a, const oxelCodecConfiguration& b) {
  return a.seqProfile == b.seqProfile && a.seqLevelIdx0 == b.seqLevelIdx0 && a.seqTier0 == b.seqTier0 &&
         a.highBitdepth == b.highBitdepth && a.twelveBit == b.twelveBit && a.monochrome == b.monochrome &&
         a.chromaSubsamplingX == b.chromaSubsamplingX && a.chromaSubsamplingY == b.chromaSubsamplingY &&
         a.chromaSamplePosition == b.chromaSamplePosition;
}

// Every tile of a grid must carry an av1C with the grid's fields. Tiles are
// named in file order: of several faulty tiles the first in the file is
// reported.
oxelResult validateGridTiles(const oxelMeta* meta, const ChosenImage& grid, oxelDiagnostics* diag) {
  const oxelDecoderItem* faulty = nullptr;
  int64_t faultyPosition = 0;
  for (uint32_t cell = 0; cell < grid.tileCount; ++cell) {
    const oxelDecoderItem* tile = grid.tiles.get()[cell];
    const oxelProperty* tileAv1C = oxelItemPropertyFind(tile, "av1C");
    if (tileAv1C && sameCodecConfiguration(tileAv1C->u.av1C, grid.av1C->u.av1C)) continue;
    const int64_t position = oxelMetaItemIndexOf(meta, tile->id);
    if (!faulty || position < faultyPosition) {
      faulty = tile;
      faultyPosition = position;
    }
  }
  if (!faulty) return OXEL_RESULT_OK;
  const char* tileType = reinterpret_cast<const char*>(faulty->type);
  if (!oxelItemPropertyFind(faulty, "av1C")) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Tile item ID %u of type '%.4s' is missing mandatory %s property",
                faulty->id, tileType, "av1C");
  }
  return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
              "The fields of the %s property of tile item ID %u of type '%.4s' differs from other tiles", "av1C",
              faulty->id, tileType);
}

oxelResult validateItemProperties(oxelDecoder* decoder, const ChosenImage& chosen, uint32_t strictFlags) {
  oxelDiagnostics* diag = &decoder->diag;
  const oxelProperty* av1C = chosen.av1C;
  if (!av1C) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                "Item ID %u of type '%.4s' is missing mandatory %s property", chosen.id, chosen.type, "av1C");
  }
  if (chosen.tiles.get()) {
    const oxelResult result = validateGridTiles(decoder->data->meta, chosen, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  const oxelProperty* pixi = chosen.properties.find("pixi");
  if (!pixi) {
    if (strictFlags & OXEL_STRICT_PIXI_REQUIRED) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "[Strict] Item ID %u of type '%.4s' is missing mandatory pixi property", chosen.id, chosen.type);
    }
  } else {
    const uint32_t depth = depthOf(av1C->u.av1C);
    for (uint32_t plane = 0; plane < pixi->u.pixi.planeCount && plane < 4; ++plane) {
      if (pixi->u.pixi.planeDepths[plane] != depth) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "Item ID %u depth specified by pixi property [%u] does not match %s property depth [%u]", chosen.id,
                    pixi->u.pixi.planeDepths[plane], "av1C", depth);
      }
    }
  }
  if (strictFlags & OXEL_STRICT_CLAP_VALID) {
    const oxelProperty* clap = chosen.properties.find("clap");
    if (clap) {
      const oxelProperty* ispe = chosen.properties.find("ispe");
      if (!ispe) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "[Strict] Item ID %u is missing an ispe property, so its clap property cannot be validated",
                    chosen.id);
      }
      oxelCropRect rect;
      if (!oxelCropRectFromCleanApertureBox(&rect, &clap->u.clap, ispe->u.ispe.width, ispe->u.ispe.height, diag)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "[Strict] Item ID %u has an invalid clap property", chosen.id);
      }
    }
  }
  return OXEL_RESULT_OK;
}

// Checks one category's image and makes its tiles: grid layout, tiles,
// properties.
oxelResult prepareCategory(oxelDecoder* decoder, Selection* selection, oxelItemCategory category) {
  oxelDecoderData* data = decoder->data;
  ChosenImage& chosen = selection->categories[category];
  const ItemState* colorState = selection->categories[OXEL_ITEM_CATEGORY_COLOR].state;
  // The derived grid has the colour image's size.
  const ItemState* sized = chosen.derived ? colorState : chosen.state;
  if (category == OXEL_ITEM_CATEGORY_ALPHA && sized->width == 0 && sized->height == 0) {
    if (data->settings.strictFlags & OXEL_STRICT_ALPHA_ISPE_REQUIRED) {
      return fail(&decoder->diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "[Strict] Alpha auxiliary image item ID [%u] is missing a mandatory ispe property", chosen.id);
    }
    if (chosen.state) {
      chosen.state->width = colorState->width;
      chosen.state->height = colorState->height;
    }
  }
  if (data->tileInfos[category].grid.rows > 0) {
    oxelResult result = chosen.derived ? checkDerivedTiles(data->meta, chosen, &decoder->diag)
                                       : buildTileOrder(data->meta, &chosen, data->tileInfos[category].grid,
                                                        &decoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    result = checkGridTiles(decoder, &chosen);
    if (result != OXEL_RESULT_OK) return result;
  }
  const DecoderSettings& settings = data->settings;
  const bool decodeColorOrAlpha = (settings.imageContentToDecode & OXEL_IMAGE_CONTENT_COLOR_AND_ALPHA) != 0;
  if (!decodeColorOrAlpha && category != OXEL_ITEM_CATEGORY_GAIN_MAP) return OXEL_RESULT_OK;
  oxelResult result = createTiles(decoder, chosen, category);
  if (result != OXEL_RESULT_OK) return result;
  // The derived grid is no item of the file, so it has no 'pixi' to ask for.
  uint32_t strictFlags = settings.strictFlags;
  if (chosen.derived) strictFlags &= ~OXEL_STRICT_PIXI_REQUIRED;
  return validateItemProperties(decoder, chosen, strictFlags);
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
  if (!colorItem || oxelDecoderItemShouldBeSkipped(colorItem)) {
    return fail(diag, OXEL_RESULT_MISSING_IMAGE_ITEM, "Primary item not found");
  }
  oxelCodecType codecType;
  oxelResult result = selectImageItem(decoder, colorItem, &data->tileInfos[OXEL_ITEM_CATEGORY_COLOR].grid, &codecType);
  if (result != OXEL_RESULT_OK) return result;
  const ChosenImage& color = selection->categories[OXEL_ITEM_CATEGORY_COLOR];
  result = chooseItem(data, &selection->categories[OXEL_ITEM_CATEGORY_COLOR], colorItem, codecType, diag);
  if (result != OXEL_RESULT_OK) return result;

  ChosenImage& alpha = selection->categories[OXEL_ITEM_CATEGORY_ALPHA];
  const oxelDecoderItem* alphaItem = nullptr;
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

  if (hasCompatibleBrand(data, "tmap")) {
    result = selectGainMap(decoder, selection);
    if (result != OXEL_RESULT_OK) return result;
  }

  result = readMetadata(decoder, meta, colorItem->id);
  if (result != OXEL_RESULT_OK) return result;

  decoder->imageTiming = {1, 0.0, 0, 1.0, 1};
  decoder->timescale = 1;
  decoder->duration = 1.0;
  decoder->durationInTimescales = 1;
  decoder->imageIndex = -1;
  decoder->imageCount = 1;

  for (int c = 0; c < OXEL_ITEM_CATEGORY_COUNT; ++c) {
    if (!selection->categories[c].present()) continue;
    result = prepareCategory(decoder, selection, static_cast<oxelItemCategory>(c));
    if (result != OXEL_RESULT_OK) return result;
  }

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

  if (selection->gainMapItem) {
    if (!image->gainMap || !image->gainMap->image) {
      return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "The gain map item was chosen without a gain map image");
    }
    oxelImage* gainMapImage = image->gainMap->image;
    const ItemState* gainMapState = selection->categories[OXEL_ITEM_CATEGORY_GAIN_MAP].state;
    gainMapImage->width = gainMapState->width;
    gainMapImage->height = gainMapState->height;
    const oxelProperty* av1C = selection->categories[OXEL_ITEM_CATEGORY_GAIN_MAP].av1C;
    if (!av1C) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Gain map item ID %u is missing mandatory av1C property",
                  selection->gainMapItem->id);
    }
    describeFromCodecConfiguration(gainMapImage, av1C->u.av1C);
  }
  selection->colorProperties = PropertyList::ofItem(colorItem);
  selection->colorAv1C = selection->categories[OXEL_ITEM_CATEGORY_COLOR].av1C;
  return OXEL_RESULT_OK;
}

bool trackIsCodedVisual(const oxelTrack* track) {
  return track->id != 0 && track->sampleTable && track->sampleTable->chunks.count > 0 &&
         oxelSampleTableHasFormat(track->sampleTable, "av01");
}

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
    if (auxi && !auxi->isOpaque && !oxelIsAlphaURN(auxi->u.auxC.auxType)) continue;
    alphaTrack = track;
    break;
  }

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
    const size_t n = prefix < sample->size ? prefix : sample->size;
    const oxelResult result = oxelDecodeSamplePrepare(decoder, sample, n);
    if (result != OXEL_RESULT_OK) return result;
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
    info.firstTileIndex = firstTile;
    firstTile += info.tileCount;
  }
  for (uint32_t t = 0; t < data->tiles.count; ++t) {
    const oxelTile* tile = oxelDecoderDataTile(data, t);
    for (uint32_t s = 0; s < tile->input->samples.count; ++s) {
      const oxelDecodeSample* sample = oxelArrayAt<oxelDecodeSample>(&tile->input->samples, s);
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

  if (selection.gainMapItem) {
    const oxelDecoderItem* gainMapItem = selection.gainMapItem;
    if (!sameTransform(pasp, oxelItemPropertyFind(gainMapItem, "pasp"), sizeof(oxelPixelAspectRatioBox))) {
      return fail(diag, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
                  "Pixel aspect ratio property mismatch between input items of tone-mapping derived image item");
    }
    if (!sameTransform(clap, oxelItemPropertyFind(gainMapItem, "clap"), sizeof(oxelCleanApertureBox))) {
      return fail(diag, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
                  "Clean aperture property mismatch between input items of tone-mapping derived image item");
    }
    if (!sameTransform(irot, oxelItemPropertyFind(gainMapItem, "irot"), sizeof(oxelImageRotation))) {
      return fail(diag, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
                  "Rotation property mismatch between input items of tone-mapping derived image item");
    }
    if (!sameTransform(imir, oxelItemPropertyFind(gainMapItem, "imir"), sizeof(oxelImageMirror))) {
      return fail(diag, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
                  "Mirroring property mismatch between input items of tone-mapping derived image item");
    }
  }

  if (!data->cicpSet) {
    result = colorFromSequenceHeader(decoder);
    if (result != OXEL_RESULT_OK) return result;
  }

  const oxelProperty* av1C = selection.colorAv1C;
  if (!av1C) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "The colour image is missing mandatory av1C property");
  describeFromCodecConfiguration(image, av1C->u.av1C);

  result = pushOpaqueProperties(properties, image, diag);
  if (result != OXEL_RESULT_OK) return result;
  if (selection.gainMapItem) {
    return pushOpaqueProperties(PropertyList::ofItem(selection.gainMapItem), image->gainMap->image, diag);
  }
  return OXEL_RESULT_OK;
}

}  // namespace

bool oxelDecoderItemShouldBeSkipped(const oxelDecoderItem* item) {
  return item->size == 0 || item->unsupportedEssential || !isImageType(item->type) || oxelItemHasReference(item, "thmb");
}

}  // namespace oxel

using namespace oxel;

extern "C" OXEL_API oxelResult oxelDecoderReset(oxelDecoder* decoder) {
  oxelDiagnosticsClearError(&decoder->diag);
  oxelDecoderData* data = decoder->data;
  if (!data) return OXEL_RESULT_OK;
  resolveDecoderSettings(&data->settings, decoder, SettingsPoint::kReset);
  for (oxelTileInfo& info : data->tileInfos) memset(&info.grid, 0, sizeof(info.grid));
  oxelDecoderDataClearTiles(data);
  if (decoder->image) oxelImageDestroy(decoder->image);
  decoder->image = oxelImageCreateEmpty();
  if (!decoder->image) return fail(&decoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the image");
  // A parse that failed leaves what it read for a reset to choose from.
  oxelResult result = prepareItemStates(data, &decoder->diag);
  if (result != OXEL_RESULT_OK) return result;
  data->cicpSet = false;
  decoder->ioStats = {0, 0};
  decoder->progressiveState = OXEL_PROGRESSIVE_STATE_UNAVAILABLE;
  data->sourceSampleTable = nullptr;
  data->timingCursor = {};

  oxelDecoderSource source = data->settings.requestedSource;
  if (source == OXEL_DECODER_SOURCE_AUTO) {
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
  result =
      source == OXEL_DECODER_SOURCE_TRACKS ? selectTracks(decoder, &selection) : selectPrimaryItem(decoder, &selection);
  if (result != OXEL_RESULT_OK) return result;
  return finishDescription(decoder, selection);
}
