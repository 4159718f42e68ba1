/*
 * Takes images, or grids of cells, and turns them into coded items that a separate finish step
 * writes to a file. An add-image call checks settings and pixels first, resolves the public
 * settings into the record the codecs read, compares them with the previous call's, and then codes
 * each cell. The first image creates the items (colour, alpha, gain map, tone map, Exif, XMP) in a
 * fresh record; later frames or layers reuse those items and must match the first image's layout
 * and format. State lives in encoder->data, which changes hands once the first image is coded. One
 * table of settings drives checking, resolving, change detection and saving.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "codec/codec.h"
#include "core/array.h"
#include "core/diag.h"
#include "core/owners.h"
#include "encode/encoder_data.h"
#include "encode/write.h"
#include "image/image.h"
#include "oxel/oxel.h"
#include "parse/grid.h"

namespace oxel {
namespace {

// The grid payload stores rows and columns minus one in a byte each, so 256 is written as 255,
// while 257 would wrap round to 0.
constexpr uint32_t kMaxGridCells = 256;  // per row and per column
constexpr uint32_t kMaxExtraLayers = 4;  // extraLayerCount must stay below
// Automatic tiling works from this fixed budget and not from maxThreads, so the tile layout does
// not depend on how many threads the caller allows.
constexpr int32_t kTileThreadBudget = 8;
constexpr uint32_t kMaxSequenceDimension = 65535;

int32_t clampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Runs on finished items and on one that createItem could not complete. Grid, tone map and
// metadata items have no codec, so the calls below must accept fields that are still zero.
// infeName and infeContentType are not freed, because they point at string literals.
void destroyItem(oxelEncoderItem* item) {
  oxelCodecDestroy(item->codec);
  oxelCodecEncodeOutputDestroy(item->encodeOutput);
  oxelRWDataFree(&item->metadataPayload);
  oxelArrayDestroy(&item->mdatFixups);
  oxelArrayDestroy(&item->ipma);
}

// The items own buffers of their own, so each is emptied before the array that holds them goes.
// createData also calls this on a half-built record, which works because that record was
// zero-filled and its item count is still 0.
void destroyData(oxelEncoderData* data) {
  for (uint32_t i = 0; i < data->items.count; ++i) destroyItem(encoderItemAt(data, i));
  oxelArrayDestroy(&data->items);
  oxelArrayDestroy(&data->frames);
  oxelArrayDestroy(&data->alternativeItemIDs);
  if (data->imageMetadata) oxelImageDestroy(data->imageMetadata);
  if (data->altImageMetadata) oxelImageDestroy(data->altImageMetadata);
  oxelFree(data);
}

oxelEncoderData* createData() {
  oxelEncoderData* data = static_cast<oxelEncoderData*>(oxelAlloc(sizeof(oxelEncoderData)));
  if (!data) return nullptr;
  // Zeroing comes before the first step that can fail, so that destroyData finds null pointers and
  // zero counts for whatever was not reached. It also makes lastItemID start at 0 and
  // previousSettingsValid false.
  memset(data, 0, sizeof(*data));
  data->imageMetadata = oxelImageCreateEmpty();
  data->altImageMetadata = oxelImageCreateEmpty();
  if (!data->imageMetadata || !data->altImageMetadata ||
      !oxelArrayCreate(&data->items, sizeof(oxelEncoderItem), 8) ||
      !oxelArrayCreate(&data->frames, sizeof(oxelEncoderFrame), 1) ||
      !oxelArrayCreate(&data->alternativeItemIDs, sizeof(uint16_t), 1)) {
    destroyData(data);
    return nullptr;
  }
  return data;
}

// Appends a zero-filled item with the next ID into *out. Item IDs are
// written in 16 bits, so the 65535th item is the last; a failure uses up
// no ID.
oxelResult createItem(oxelEncoder* encoder, const char type[4], const char* infeName, size_t infeNameSize,
                      oxelEncoderItem** out) {
  oxelEncoderData* data = encoder->data;
  if (data->lastItemID == UINT16_MAX) {
    return fail(&encoder->diag, OXEL_RESULT_NOT_IMPLEMENTED, "A file holds at most %u items", unsigned{UINT16_MAX});
  }
  // The pointer refers to an element of a growing array, so a later createItem may leave it stale.
  // Callers finish with it before the next item is made, or keep the ID and look the item up again
  // with findItem.
  oxelEncoderItem* item = static_cast<oxelEncoderItem*>(oxelArrayPush(&data->items));
  if (!item) return fail(&encoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for an item");
  item->encodeOutput = oxelCodecEncodeOutputCreate();
  if (!item->encodeOutput || !oxelArrayCreate(&item->mdatFixups, sizeof(uint32_t), 4) ||
      !oxelArrayCreate(&item->ipma, sizeof(oxelPropertyAssociation), 4)) {
    // The item's own buffers go first, then the pop takes it out of the count; otherwise
    // destroyData would visit the same item and free it a second time.
    destroyItem(item);
    oxelArrayPop(&data->items);
    return fail(&encoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for an item");
  }
  // The ID is taken once nothing more can fail. The first item gets 1, which leaves 0 free to mean
  // that no item is referred to.
  item->id = ++data->lastItemID;
  memcpy(item->type, type, 4);
  // The name is kept as a pointer and not copied, so it must outlive the record. The size passed
  // by the callers counts the terminating zero.
  item->infeName = infeName;
  item->infeNameSize = infeNameSize;
  *out = item;
  return OXEL_RESULT_OK;
}

// The grid descriptor of an ImageGrid item: 32-bit output sizes only when
// 16 bits cannot hold them.
oxelResult writeGridPayload(oxelRWData* payload, uint32_t cols, uint32_t rows, uint32_t width,
                            uint32_t height) {
  // One side over 65535 widens both fields: 70000x100 gives a 12-byte payload with the flag byte
  // set to 1, while 4000x3000 gives 8 bytes with the flag 0.
  const bool large = width > 65535 || height > 65535;
  // Rows come before columns, the reverse of the parameter order. Both must be 1 to 256 here,
  // which oxelEncoderAddImageGrid checks.
  uint8_t bytes[12] = {0, static_cast<uint8_t>(large ? 1 : 0), static_cast<uint8_t>(rows - 1),
                       static_cast<uint8_t>(cols - 1)};
  size_t size = 4;
  if (large) {
    const uint32_t values[2] = {width, height};
    // Sizes are written most significant byte first, width before height, whatever the byte order
    // of the machine.
    for (uint32_t v : values) {
      bytes[size++] = static_cast<uint8_t>(v >> 24);
      bytes[size++] = static_cast<uint8_t>(v >> 16);
      bytes[size++] = static_cast<uint8_t>(v >> 8);
      bytes[size++] = static_cast<uint8_t>(v);
    }
  } else {
    const uint32_t values[2] = {width, height};
    for (uint32_t v : values) {
      bytes[size++] = static_cast<uint8_t>(v >> 8);
      bytes[size++] = static_cast<uint8_t>(v);
    }
  }
  return oxelRWDataSet(payload, bytes, size);
}

// Makes the items of one category. A single cell becomes one visible item and its ID is returned.
// Several cells become a grid item, whose ID is returned, followed by one hidden item per cell
// that points back at the grid. On failure the items made so far stay in the record, and
// addFirstImage throws the whole record away.
oxelResult createImageItems(oxelEncoder* encoder, const oxelEncodeSettings& settings, uint32_t gridCols,
                            uint32_t gridRows, uint32_t gridWidth, uint32_t gridHeight,
                            oxelItemCategory category, uint16_t* outID) {
  const char* name = category == OXEL_ITEM_CATEGORY_ALPHA      ? "Alpha"
                     : category == OXEL_ITEM_CATEGORY_GAIN_MAP ? "GMap"
                                                               : "Color";
  const size_t nameSize = strlen(name) + 1;
  // With the limit of 256 each way the product is at most 65536, so it fits. A full 256x256 grid
  // still fails, as createItem runs out of 16-bit IDs.
  const uint32_t cellCount = gridCols * gridRows;
  uint16_t gridID = 0;
  if (cellCount > 1) {
    oxelEncoderItem* grid;
    const oxelResult created = createItem(encoder, "grid", name, nameSize, &grid);
    if (created != OXEL_RESULT_OK) return created;
    grid->itemCategory = category;
    grid->gridCols = gridCols;
    grid->gridRows = gridRows;
    grid->gridWidth = gridWidth;
    grid->gridHeight = gridHeight;
    if (writeGridPayload(&grid->metadataPayload, gridCols, gridRows, gridWidth, gridHeight) != OXEL_RESULT_OK)
      return fail(&encoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a grid payload");
    // Copied out now, because the cells created below may move the array that grid points into.
    gridID = grid->id;
    *outID = gridID;
  }
  for (uint32_t cell = 0; cell < cellCount; ++cell) {
    oxelEncoderItem* item;
    const oxelResult created = createItem(encoder, encoder->data->imageItemType, name, nameSize, &item);
    if (created != OXEL_RESULT_OK) return created;
    // encodeItems uses this index to pick the cell from the array of every add-image call, not
    // just the first. That is why checkLaterImage insists on an unchanged grid layout.
    item->cellIndex = cell;
    item->itemCategory = category;
    item->extraLayerCount = settings.extraLayerCount;
    // Each cell of each category gets a codec of its own, since the same item is coded again for
    // every later frame or layer and its codec carries on from the earlier ones.
    const oxelResult result = oxelCodecCreate(settings.codecChoice, OXEL_CODEC_FLAG_CAN_ENCODE, &item->codec);
    if (result != OXEL_RESULT_OK) {
      return fail(&encoder->diag, result, "no codec for item %u: %s", unsigned{item->id},
                  oxelResultToString(result));
    }
    // The codec borrows the encoder's diagnostics and option list. The list is shared by all
    // codecs and emptied by encodeAndCommit after each coded image.
    item->codec->diag = &encoder->diag;
    item->codec->csOptions = encoder->csOptions;
    if (cellCount == 1) {
      *outID = item->id;
    } else {
      item->hiddenImage = 1;
      item->dimgFromID = gridID;
    }
  }
  return OXEL_RESULT_OK;
}

// Lets checkCells run the same tests on the cells themselves or on their gain map images. A null
// result means that the gain map or its image is absent.
const oxelImage* checkedImage(const oxelImage* cell, bool forGainMap) {
  if (!forGainMap) return cell;
  return cell->gainMap ? cell->gainMap->image : nullptr;
}

// Planes are compared by presence and alphaPremultiplied by truth, so two different non-zero
// values of that flag count as equal.
bool sameCellDescription(const oxelImage* a, const oxelImage* b) {
  return a->depth == b->depth && a->yuvFormat == b->yuvFormat && a->yuvRange == b->yuvRange &&
         a->colorPrimaries == b->colorPrimaries &&
         a->transferCharacteristics == b->transferCharacteristics &&
         a->matrixCoefficients == b->matrixCoefficients &&
         (a->alphaPlane != nullptr) == (b->alphaPlane != nullptr) &&
         (a->alphaPremultiplied != 0) == (b->alphaPremultiplied != 0);
}

// The first cell sets the regular size and the last cell sets the width of the right column and
// the height of the bottom row. In a 3x2 grid with a first cell of 512x512 and a last of 100x200,
// cell 2 must be 100x512, cells 3 and 4 must be 512x200, and the others 512x512.
oxelResult checkCells(uint32_t gridCols, uint32_t gridRows, const oxelImage* const* cells,
                      bool forGainMap, oxelDiagnostics* diag) {
  const char* kind = forGainMap ? "gain map" : "image";
  const uint32_t cellCount = gridCols * gridRows;
  const oxelImage* first = checkedImage(cells[0], forGainMap);
  const oxelImage* last = checkedImage(cells[cellCount - 1], forGainMap);
  // Both ends are tested before the loop, as their sizes are read straight away. For a single cell
  // they are the same image.
  if (!first || !last) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "a %s cell is missing", kind);
  const uint32_t cellW = first->width;
  const uint32_t cellH = first->height;
  const uint32_t lastW = last->width;
  const uint32_t lastH = last->height;
  for (uint32_t i = 0; i < cellCount; ++i) {
    const oxelImage* cell = checkedImage(cells[i], forGainMap);
    if (!cell) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "%s cell %u is missing", kind, i);
    // In a grid of one column each cell is in the last column, so the first cell itself has to
    // have the last cell's width; the same holds for the height with one row.
    const uint32_t expectedW = i % gridCols == gridCols - 1 ? lastW : cellW;
    const uint32_t expectedH = i / gridCols == gridRows - 1 ? lastH : cellH;
    if (cell->width != expectedW || cell->height != expectedH) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "%s cell %u has invalid dimensions: expected %ux%u found %ux%u", kind, i, expectedW,
                  expectedH, cell->width, cell->height);
    }
    if (!sameCellDescription(cell, first)) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "all grid cells should have the same value for: depth, yuvFormat, "
                  "yuvRange, colorPrimaries, transferCharacteristics, "
                  "matrixCoefficients, alphaPlane presence, alphaPremultiplied");
    }
    if (cell->matrixCoefficients == 0 && cell->yuvFormat != OXEL_PIXEL_FORMAT_YUV444) {
      return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                  "subsampling must be 0 (4:4:4) with identity matrix coefficients");
    }
    if (!cell->yuvPlanes[OXEL_CHANNEL_Y]) {
      return fail(diag, OXEL_RESULT_NO_CONTENT, "%s cell %u has no Y plane", kind, i);
    }
  }
  // The loop has only shown that the edge cells agree with the last one. This step adds that the
  // edge may be smaller but not larger, so padding up to the first cell's size is possible for
  // every cell.
  if (lastW > cellW || lastH > cellH) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "the last %s cell can be smaller but not larger than the other cells "
                "which are %ux%u, found %ux%u",
                kind, cellW, cellH, lastW, lastH);
  }
  if (cellCount > 1) {
    // The sums are done in 64 bits because 256 columns of 20000000 pixels make 5120000000, which
    // 32 bits cannot hold. Once this has passed, createItems can repeat the same sums in 32 bits.
    const uint64_t gridW = uint64_t{cellW} * (gridCols - 1) + lastW;
    const uint64_t gridH = uint64_t{cellH} * (gridRows - 1) + lastH;
    if (gridW > UINT32_MAX || gridH > UINT32_MAX) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "a %s grid of %llux%llu pixels is too large", kind,
                  static_cast<unsigned long long>(gridW), static_cast<unsigned long long>(gridH));
    }
    if (!oxelGridDimensionsAreValid(first->yuvFormat, static_cast<uint32_t>(gridW),
                                    static_cast<uint32_t>(gridH), cellW, cellH, diag))
      return OXEL_RESULT_INVALID_IMAGE_GRID;
  }
  return OXEL_RESULT_OK;
}

// Numerator and denominator must match exactly: 1/2 and 2/4 count as different, although their
// values are equal.
bool sameFraction(oxelSignedFraction a, oxelSignedFraction b) { return a.n == b.n && a.d == b.d; }
bool sameFraction(oxelUnsignedFraction a, oxelUnsignedFraction b) {
  return a.n == b.n && a.d == b.d;
}

// The alternate image is described from the first cell's gain map, so a differing description in
// another cell would be lost. The size test keeps memcmp away from an empty profile, whose data
// pointer may be null.
bool sameAlternateMetadata(const oxelGainMap* a, const oxelGainMap* b) {
  return a->altICC.size == b->altICC.size &&
         (a->altICC.size == 0 || memcmp(a->altICC.data, b->altICC.data, a->altICC.size) == 0) &&
         a->altColorPrimaries == b->altColorPrimaries &&
         a->altTransferCharacteristics == b->altTransferCharacteristics &&
         a->altMatrixCoefficients == b->altMatrixCoefficients && a->altYUVRange == b->altYUVRange &&
         a->altDepth == b->altDepth && a->altPlaneCount == b->altPlaneCount &&
         a->altCLLI.maxCLL == b->altCLLI.maxCLL && a->altCLLI.maxPALL == b->altCLLI.maxPALL;
}

// Covers what the tone map payload is built from. That payload is written once, from the first
// cell, so each cell has to agree on all three channels and on both headroom values.
bool sameToneMapping(const oxelGainMap* a, const oxelGainMap* b) {
  for (int c = 0; c < 3; ++c) {
    if (!sameFraction(a->gainMapMin[c], b->gainMapMin[c]) ||
        !sameFraction(a->gainMapMax[c], b->gainMapMax[c]) ||
        !sameFraction(a->gainMapGamma[c], b->gainMapGamma[c]) ||
        !sameFraction(a->baseOffset[c], b->baseOffset[c]) ||
        !sameFraction(a->alternateOffset[c], b->alternateOffset[c]))
      return false;
  }
  return sameFraction(a->baseHdrHeadroom, b->baseHdrHeadroom) &&
         sameFraction(a->alternateHdrHeadroom, b->alternateHdrHeadroom);
}

// Applied to the first cell alone; checkCells then requires the same depth and format of the
// others.
oxelResult checkDepthAndFormat(const oxelImage* image, const char* kind, oxelDiagnostics* diag) {
  if (image->depth != 8 && image->depth != 10 && image->depth != 12) {
    return fail(diag, OXEL_RESULT_UNSUPPORTED_DEPTH, "%s depth %u is not supported: it must be 8, 10 or 12",
                kind, image->depth);
  }
  if (image->yuvFormat == OXEL_PIXEL_FORMAT_NONE) {
    return fail(diag, OXEL_RESULT_NO_YUV_FORMAT_SELECTED, "%s has no yuvFormat", kind);
  }
  return OXEL_RESULT_OK;
}

// A gain map record without an image counts as no gain map, both here and when addFirstImage
// decides which items to create.
bool hasGainMapImage(const oxelImage* cell) { return cell->gainMap && cell->gainMap->image; }

oxelResult checkGainMaps(oxelEncoder* encoder, uint32_t gridCols, uint32_t gridRows,
                         const oxelImage* const* cells) {
  const uint32_t cellCount = gridCols * gridRows;
  // The first cell decides and the others must agree. After this loop, cells[i]->gainMap can be
  // read for every cell without another null test.
  const bool present = hasGainMapImage(cells[0]);
  for (uint32_t i = 1; i < cellCount; ++i) {
    if (hasGainMapImage(cells[i]) != present) {
      return fail(&encoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "cells should either all have a gain map image, or none of them "
                  "should, found a mix");
    }
  }
  if (!present) return OXEL_RESULT_OK;
  const oxelGainMap* first = cells[0]->gainMap;
  for (uint32_t i = 1; i < cellCount; ++i) {
    if (!sameAlternateMetadata(first, cells[i]->gainMap)) {
      return fail(&encoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "all cells should have the same alternate image metadata in the gain map");
    }
    if (!sameToneMapping(first, cells[i]->gainMap)) {
      return fail(&encoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "all cells should have the same gain map metadata");
    }
  }
  const oxelImage* gainMapImage = first->image;
  oxelResult result = checkDepthAndFormat(gainMapImage, "gain map", &encoder->diag);
  if (result != OXEL_RESULT_OK) return result;
  // Gain map cells may be smaller than the colour cells, but they have to form a valid grid by
  // themselves with the same number of rows and columns.
  result = checkCells(gridCols, gridRows, cells, true, &encoder->diag);
  if (result != OXEL_RESULT_OK) return result;
  // Testing the first cell is enough, because checkCells has just required equal primaries and
  // transfer characteristics in every gain map cell.
  if (gainMapImage->colorPrimaries != 2 || gainMapImage->transferCharacteristics != 2) {
    return fail(&encoder->diag, OXEL_RESULT_INVALID_ARGUMENT,
                "the gain map image must have colorPrimaries = 2 and "
                "transferCharacteristics = 2");
  }
  return OXEL_RESULT_OK;
}

// --- Settings -----------------------------------------------------------
//
// Every public setting is one row of kEncoderSettings, read by the checks
// made before any image, by the resolve step that turns the public record
// into the oxelEncodeSettings the codecs read, by change detection and by
// saving. A new setting takes its field in the public header, a row here
// and, when a codec uses it, a field of oxelEncodeSettings.

// How an int32 setting is bounded before a codec sees it: clamped to
// lo..hi, except for its documented default (OXEL_SPEED_DEFAULT,
// OXEL_QUALITY_DEFAULT), which asks for a value resolved elsewhere and is
// kept as it is.
struct Limits {
  // When false, the value is passed through as set and lo and hi are ignored.
  bool clamped;
  int32_t lo;
  int32_t hi;
  bool hasDefault;
  int32_t defaultValue;

  // The default is tested before clamping, since it may lie outside lo..hi and would otherwise
  // turn into an ordinary value. With the table's limits a speed of 12 becomes 9, a maxThreads of
  // 0 becomes 1 and one of 100 becomes 64.
  int32_t apply(int32_t value) const {
    if (!clamped || (hasDefault && value == defaultValue)) return value;
    return clampInt(value, lo, hi);
  }
};

constexpr Limits kAsSet = {false, 0, 0, false, 0};
constexpr Limits clampedTo(int32_t lo, int32_t hi) { return {true, lo, hi, false, 0}; }
constexpr Limits clampedUnless(int32_t defaultValue, int32_t lo, int32_t hi) {
  return {true, lo, hi, true, defaultValue};
}

// The quality rows of the table have no resolved field, so these limits take effect in
// oxelQualityToQuantizer and not in the copying loop of oxelEncoderResolveSettings.
constexpr Limits kQualityLimits = clampedUnless(OXEL_QUALITY_DEFAULT, 0, 100);
constexpr Limits kQuantizerLimits = clampedTo(0, 63);  // AV1's quantizer indices
constexpr Limits kTileLog2Limits = clampedTo(0, 6);    // AV1 allows 64 tile rows and columns

// (min + max) / 2 rounded toward zero, within the quantizer range; from the
// bounds as set, before they are clamped.
int32_t averageQuantizer(int32_t minQuantizer, int32_t maxQuantizer) {
  // Half the 64-bit sum of two int32 values is itself an int32.
  return kQuantizerLimits.apply(static_cast<int32_t>((int64_t{minQuantizer} + maxQuantizer) / 2));
}

// Whether a setting may differ from the first image's, and the bit that
// tells the codec of a change.
struct Mutability {
  // When true, oxelEncoderDetectChanges refuses any later call in which the field differs from the
  // previous one.
  bool fixed;
  oxelEncoderChanges change;  // 0: the codec learns of it through the derived values
};

constexpr Mutability kFixed = {true, 0};
// For settings that matter through their result. Going from quality 60 to 61 leaves the quantizer
// at 25, so no change is reported; a change that moves the quantizer is caught by derivedChanges.
constexpr Mutability kThroughDerived = {false, 0};
constexpr Mutability changesAs(oxelEncoderChanges bit) { return {false, bit}; }

// Zero would not do as the marker, because it is the valid offset of a record's first field.
constexpr size_t kNotResolved = SIZE_MAX;

// One row of the settings table. The field order is fixed by the macros below: OXEL_SETTING fills
// the first four fields, and OXEL_RESOLVED_AS or OXEL_NOT_RESOLVED fills the two resolved ones, so
// moving a field means changing the macros too.
struct EncoderSetting {
  const char* name;  // the public field, as refusals name it
  size_t offset;     // of the field in oxelEncoder
  size_t size;
  bool isInt32;
  Mutability mutability;
  Limits limits;
  size_t resolvedOffset;  // of its value in oxelEncodeSettings, or kNotResolved
  size_t resolvedSize;
  // Refuses values no codec takes, before any image is looked at; may be null.
  oxelResult (*check)(oxelEncoder* encoder);
};

// Settings are compared and saved byte by byte, so none may hold padding.
template <typename T>
constexpr size_t comparableSize() {
  // Padding bytes may differ between equal values, which memcmp would report as a change. The
  // trait also rejects floating-point fields, where equal values can have different bytes, as 0.0
  // and -0.0 do.
  static_assert(std::has_unique_object_representations_v<T>, "a setting is compared byte by byte");
  return sizeof(T);
}

oxelResult checkCodecChoice(oxelEncoder* encoder) {
  // The codec's name serves as the test: a null name means that no codec able to encode matches
  // the choice.
  if (oxelCodecName(encoder->codecChoice, OXEL_CODEC_FLAG_CAN_ENCODE)) return OXEL_RESULT_OK;
  return fail(&encoder->diag, OXEL_RESULT_NO_CODEC_AVAILABLE, "no encoder is available for codecChoice %d",
              static_cast<int>(encoder->codecChoice));
}

oxelResult checkLayerCount(oxelEncoder* encoder) {
  // Accepts 0 to 3 extra layers, that is up to 4 layers in all. The field is not clamped, so a
  // larger count is refused here instead of being lowered without notice.
  if (encoder->extraLayerCount < kMaxExtraLayers) return OXEL_RESULT_OK;
  return fail(&encoder->diag, OXEL_RESULT_INVALID_ARGUMENT, "extraLayerCount [%u] must be less than %d",
              encoder->extraLayerCount, static_cast<int>(kMaxExtraLayers));
}

// A row's public field: its name, place and size, and whether it is an int32.
#define OXEL_SETTING(field)                                                                 \
  #field, offsetof(::oxelEncoder, field), comparableSize<decltype(::oxelEncoder::field)>(), \
      std::is_same_v<decltype(::oxelEncoder::field), int32_t>
// Where a row's resolved value goes.
#define OXEL_RESOLVED_AS(field) offsetof(oxelEncodeSettings, field), sizeof(oxelEncodeSettings::field)
// Stands for two values, like OXEL_RESOLVED_AS, so that the check function remains the last entry
// of each row.
#define OXEL_NOT_RESOLVED kNotResolved, 0

// In the public header's order: a refusal names the first fixed setting
// that changed. timescale and repetitionCount are read by the writer.
constexpr EncoderSetting kEncoderSettings[] = {
    {OXEL_SETTING(codecChoice), kFixed, kAsSet, OXEL_RESOLVED_AS(codecChoice), checkCodecChoice},
    {OXEL_SETTING(maxThreads), kFixed, clampedTo(1, 64), OXEL_RESOLVED_AS(threads), nullptr},
    {OXEL_SETTING(speed), kFixed, clampedUnless(OXEL_SPEED_DEFAULT, 0, 9), OXEL_RESOLVED_AS(speed), nullptr},
    // 0 or less leaves the distance to the codec.
    {OXEL_SETTING(keyframeInterval), kFixed, clampedTo(0, INT32_MAX), OXEL_RESOLVED_AS(keyframeInterval),
     nullptr},
    {OXEL_SETTING(timescale), kFixed, kAsSet, OXEL_NOT_RESOLVED, nullptr},
    {OXEL_SETTING(repetitionCount), kFixed, kAsSet, OXEL_NOT_RESOLVED, nullptr},
    {OXEL_SETTING(extraLayerCount), kFixed, kAsSet, OXEL_RESOLVED_AS(extraLayerCount), checkLayerCount},
    // The qualities and quantizer bounds decide the quantizers (resolveDerived).
    {OXEL_SETTING(quality), kThroughDerived, kQualityLimits, OXEL_NOT_RESOLVED, nullptr},
    {OXEL_SETTING(qualityAlpha), kThroughDerived, kQualityLimits, OXEL_NOT_RESOLVED, nullptr},
    {OXEL_SETTING(minQuantizer), changesAs(OXEL_ENCODER_CHANGE_MIN_QUANTIZER), kQuantizerLimits,
     OXEL_RESOLVED_AS(minQuantizer), nullptr},
    {OXEL_SETTING(maxQuantizer), changesAs(OXEL_ENCODER_CHANGE_MAX_QUANTIZER), kQuantizerLimits,
     OXEL_RESOLVED_AS(maxQuantizer), nullptr},
    {OXEL_SETTING(minQuantizerAlpha), changesAs(OXEL_ENCODER_CHANGE_MIN_QUANTIZER_ALPHA), kQuantizerLimits,
     OXEL_RESOLVED_AS(minQuantizerAlpha), nullptr},
    {OXEL_SETTING(maxQuantizerAlpha), changesAs(OXEL_ENCODER_CHANGE_MAX_QUANTIZER_ALPHA), kQuantizerLimits,
     OXEL_RESOLVED_AS(maxQuantizerAlpha), nullptr},
    // Replaced by the choice from the image size when autoTiling is set.
    {OXEL_SETTING(tileRowsLog2), kThroughDerived, kTileLog2Limits, OXEL_RESOLVED_AS(tileRowsLog2), nullptr},
    {OXEL_SETTING(tileColsLog2), kThroughDerived, kTileLog2Limits, OXEL_RESOLVED_AS(tileColsLog2), nullptr},
    {OXEL_SETTING(autoTiling), kThroughDerived, kAsSet, OXEL_NOT_RESOLVED, nullptr},
    {OXEL_SETTING(scalingMode), changesAs(OXEL_ENCODER_CHANGE_SCALING_MODE), kAsSet,
     OXEL_RESOLVED_AS(scalingMode), nullptr},
    {OXEL_SETTING(qualityGainMap), kThroughDerived, kQualityLimits, OXEL_NOT_RESOLVED, nullptr},
};

#undef OXEL_SETTING
#undef OXEL_RESOLVED_AS
#undef OXEL_NOT_RESOLVED

// Guards the raw copies in oxelEncoderResolveSettings at compile time. A clamped value is copied
// as an int32 and any other by its setting's size, so a resolved field of another size would be
// partly filled or would spill into its neighbour.
constexpr bool rowsFitTheirFields() {
  for (const EncoderSetting& setting : kEncoderSettings) {
    if (setting.limits.clamped && !setting.isInt32) return false;
    if (setting.resolvedOffset != kNotResolved && setting.resolvedSize != setting.size) return false;
  }
  return true;
}
static_assert(rowsFitTheirFields(),
              "only int32 settings are clamped; a resolved value keeps its setting's size");

// The same offset works for the live encoder and for the saved previousRecord, since both have the
// public encoder's layout. Callers copy or compare through the byte pointer and do not cast it to
// the field's type.
const uint8_t* fieldOf(const ::oxelEncoder* encoder, const EncoderSetting& setting) {
  return reinterpret_cast<const uint8_t*>(encoder) + setting.offset;
}

uint8_t* fieldOf(::oxelEncoder* encoder, const EncoderSetting& setting) {
  return reinterpret_cast<uint8_t*>(encoder) + setting.offset;
}

// Every refusal of a setting's value comes before any image is checked.
oxelResult checkSettings(oxelEncoder* encoder) {
  // Stops at the first refusal in table order, so with two bad values codecChoice is reported
  // ahead of extraLayerCount.
  for (const EncoderSetting& setting : kEncoderSettings) {
    if (!setting.check) continue;
    const oxelResult result = setting.check(encoder);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

// A quality other than the default decides; otherwise the fallback does.
int32_t quantizerFromQuality(int32_t quality, int32_t fallback) {
  return quality == OXEL_QUALITY_DEFAULT ? fallback : oxelQualityToQuantizer(quality);
}

// The values several settings (and the picture size) decide together.
void resolveDerived(const oxelEncoder* encoder, uint32_t width, uint32_t height,
                    oxelEncodeSettings* settings) {
  int32_t* quantizer = settings->quantizer;
  // Colour comes first because alpha and gain map fall back to its result. With a default quality
  // and the bounds as created, (0 + 63) / 2 gives 31 for all three.
  quantizer[OXEL_ITEM_CATEGORY_COLOR] =
      quantizerFromQuality(encoder->quality, averageQuantizer(encoder->minQuantizer, encoder->maxQuantizer));
  // Alpha bounds left as created (0 and 63) follow the colour.
  const bool alphaBoundsSet = encoder->minQuantizerAlpha != 0 || encoder->maxQuantizerAlpha != 63;
  // The order of precedence is the alpha quality, then alpha bounds the caller has changed, then
  // the colour quantizer. With a default alpha quality, bounds of 10 and 30 give 20, while
  // untouched bounds and a colour quality of 60 give 25.
  quantizer[OXEL_ITEM_CATEGORY_ALPHA] = quantizerFromQuality(
      encoder->qualityAlpha, alphaBoundsSet
                                 ? averageQuantizer(encoder->minQuantizerAlpha, encoder->maxQuantizerAlpha)
                                 : quantizer[OXEL_ITEM_CATEGORY_COLOR]);
  quantizer[OXEL_ITEM_CATEGORY_GAIN_MAP] =
      quantizerFromQuality(encoder->qualityGainMap, quantizer[OXEL_ITEM_CATEGORY_COLOR]);
  // Overwrites the tile values already copied from the table, so this has to run after that copy.
  if (encoder->autoTiling) {
    oxelSetTileConfiguration(kTileThreadBudget, width, height, &settings->tileRowsLog2,
                             &settings->tileColsLog2);
  }
}

// The derived values whose change the codec is told of. The gain map's
// quantizer is not among them: a gain map is never part of a sequence.
oxelEncoderChanges derivedChanges(const oxelEncodeSettings& before, const oxelEncodeSettings& now) {
  // Compares results and not causes, so two settings that cancel out report nothing. The tile
  // values are covered whether the caller set them or automatic tiling chose them.
  oxelEncoderChanges changes = 0;
  if (before.quantizer[OXEL_ITEM_CATEGORY_COLOR] != now.quantizer[OXEL_ITEM_CATEGORY_COLOR])
    changes |= OXEL_ENCODER_CHANGE_QUANTIZER;
  if (before.quantizer[OXEL_ITEM_CATEGORY_ALPHA] != now.quantizer[OXEL_ITEM_CATEGORY_ALPHA])
    changes |= OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA;
  if (before.tileRowsLog2 != now.tileRowsLog2) changes |= OXEL_ENCODER_CHANGE_TILE_ROWS_LOG2;
  if (before.tileColsLog2 != now.tileColsLog2) changes |= OXEL_ENCODER_CHANGE_TILE_COLS_LOG2;
  return changes;
}

// Keeps what the call was made with, for the next call to compare with.
void saveSettings(oxelEncoderData* data, const oxelEncoder* encoder, const oxelEncodeSettings& settings) {
  // Copies just the fields in the table; the rest of previousRecord, including its pointers, is
  // left zero and must not be used.
  for (const EncoderSetting& setting : kEncoderSettings)
    memcpy(fieldOf(&data->previousRecord, setting), fieldOf(encoder, setting), setting.size);
  // The raw record and the resolved values are both kept, because oxelEncoderDetectChanges
  // compares settings as written and derivedChanges compares what came out of them.
  data->previousSettings = settings;
  data->previousSettingsValid = 1;
}

// A later frame or layer must be coded like the first.
bool compatibleWithFirst(const oxelEncoderData* data, const oxelImage* image) {
  // Looking at one cell is enough for a grid, as checkCells has already made the cells of the new
  // image agree with each other.
  const oxelImage* first = data->imageMetadata;
  if (image->depth != first->depth || image->yuvFormat != first->yuvFormat ||
      image->yuvRange != first->yuvRange ||
      image->yuvChromaSamplePosition != first->yuvChromaSamplePosition ||
      image->colorPrimaries != first->colorPrimaries ||
      image->transferCharacteristics != first->transferCharacteristics ||
      image->matrixCoefficients != first->matrixCoefficients ||
      (image->alphaPremultiplied != 0) != (first->alphaPremultiplied != 0))
    return false;
  // The test goes one way. A file with alpha items needs a plane in every image, but an extra
  // plane in a file without them is accepted and has no item to be coded into.
  return !data->alphaPresent || image->alphaPlane != nullptr;
}

oxelResult fillAlternateMetadata(oxelEncoderData* data, const oxelImage* firstCell,
                                 uint32_t gridWidth, uint32_t gridHeight) {
  const oxelGainMap* gainMap = firstCell->gainMap;
  oxelImage* alt = data->altImageMetadata;
  alt->width = gridWidth;
  alt->height = gridHeight;
  const oxelResult result = oxelRWDataSet(&alt->icc, gainMap->altICC.data, gainMap->altICC.size);
  if (result != OXEL_RESULT_OK) return result;
  alt->colorPrimaries = gainMap->altColorPrimaries;
  alt->transferCharacteristics = gainMap->altTransferCharacteristics;
  alt->matrixCoefficients = gainMap->altMatrixCoefficients;
  alt->yuvRange = gainMap->altYUVRange;
  // A depth of 0 means unspecified, and the deeper of the two inputs is used: an 8-bit base with a
  // 10-bit gain map gives 10.
  alt->depth = gainMap->altDepth != 0
                   ? gainMap->altDepth
                   : (firstCell->depth > gainMap->image->depth ? firstCell->depth
                                                               : gainMap->image->depth);
  // A plane count of 1 means monochrome; any other count, 0 included, is described as 4:4:4.
  alt->yuvFormat = gainMap->altPlaneCount == 1 ? OXEL_PIXEL_FORMAT_YUV400 : OXEL_PIXEL_FORMAT_YUV444;
  alt->clli = gainMap->altCLLI;
  return OXEL_RESULT_OK;
}

oxelResult appendU16(oxelArray* array, uint16_t value) {
  uint16_t* slot = static_cast<uint16_t*>(oxelArrayPush(array));
  if (!slot) return OXEL_RESULT_OUT_OF_MEMORY;
  *slot = value;
  return OXEL_RESULT_OK;
}

// Looks an item up again after the array may have moved. Null means that the ID does not exist;
// createItems passes IDs it has just been given and so does not test for it.
oxelEncoderItem* findItem(oxelEncoderData* data, uint16_t id) {
  for (uint32_t i = 0; i < data->items.count; ++i) {
    oxelEncoderItem* item = encoderItemAt(data, i);
    if (item->id == id) return item;
  }
  return nullptr;
}

// Exif and XMP items describe the primary item.
oxelResult createMetadataItem(oxelEncoder* encoder, const char type[4], const char* name,
                              const char* contentType, const uint8_t* prefix, size_t prefixSize,
                              const oxelRWData& payload) {
  oxelEncoderItem* item;
  const oxelResult created = createItem(encoder, type, name, strlen(name) + 1, &item);
  if (created != OXEL_RESULT_OK) return created;
  if (contentType) {
    item->infeContentType = contentType;
    item->infeContentTypeSize = strlen(contentType) + 1;
  }
  // Requires primaryItemID to be set, so createItems makes the metadata items after the colour
  // items.
  item->irefToID = encoder->data->primaryItemID;
  memcpy(item->irefType, "cdsc", 4);
  // Prefix and payload share one buffer, sized once for both, with the prefix in front.
  if (oxelRWDataRealloc(&item->metadataPayload, prefixSize + payload.size) != OXEL_RESULT_OK)
    return fail(&encoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the %s payload", name);
  // XMP has no prefix and passes null, which memcpy may not be given even for zero bytes.
  if (prefixSize) memcpy(item->metadataPayload.data, prefix, prefixSize);
  memcpy(item->metadataPayload.data + prefixSize, payload.data, payload.size);
  return OXEL_RESULT_OK;
}

bool anyCellTranslucent(uint32_t cellCount, const oxelImage* const* cells) {
  for (uint32_t i = 0; i < cellCount; ++i)
    if (!oxelImageIsOpaque(cells[i])) return true;
  return false;
}

// Steps of the first add-image call: every item of the file is made here.
oxelResult createItems(oxelEncoder* encoder, const oxelEncodeSettings& settings, uint32_t gridCols,
                       uint32_t gridRows, const oxelImage* const* cells, oxelAddImageFlags flags,
                       bool gainMap) {
  oxelEncoderData* data = encoder->data;
  const uint32_t cellCount = gridCols * gridRows;
  const oxelImage* first = cells[0];
  const oxelImage* last = cells[cellCount - 1];
  // No plane flags are passed, so this keeps the description and not the pixels. The Exif and XMP
  // payloads below are read from the copy, and later frames are compared with it.
  oxelResult result = oxelImageCopy(data->imageMetadata, first, 0);
  if (result != OXEL_RESULT_OK) {
    return fail(&encoder->diag, result, "copying the description of the image failed: %s",
                oxelResultToString(result));
  }

  // These cannot overflow, because checkCells has bounded the same sums in 64 bits. Three columns
  // of 512 with a last one of 100 give 1124, and a single cell gives its own width.
  const uint32_t gridWidth = first->width * (gridCols - 1) + last->width;
  const uint32_t gridHeight = first->height * (gridRows - 1) + last->height;
  data->gridCols = gridCols;
  data->gridRows = gridRows;
  data->gridWidth = gridWidth;
  data->gridHeight = gridHeight;
  if (gainMap) {
    // Copying the ICC profile is all that can fail.
    result = fillAlternateMetadata(data, first, gridWidth, gridHeight);
    if (result != OXEL_RESULT_OK) {
      return fail(&encoder->diag, result, "Out of memory for the alternate image's ICC profile");
    }
  }

  uint16_t colorID = 0;
  result = createImageItems(encoder, settings, gridCols, gridRows, gridWidth, gridHeight,
                            OXEL_ITEM_CATEGORY_COLOR, &colorID);
  if (result != OXEL_RESULT_OK) return result;
  // For a grid this is the grid item and not one of its cells. It must be set before the Exif and
  // XMP items, which refer to it.
  data->primaryItemID = colorID;

  data->alphaPresent = first->alphaPlane != nullptr;
  // A sequence keeps an opaque plane, since a later frame may be translucent and no items are
  // added after the first image. In a still grid a single translucent cell keeps alpha for all
  // cells.
  if (data->alphaPresent && (flags & OXEL_ADD_IMAGE_FLAG_SINGLE) &&
      !anyCellTranslucent(cellCount, cells)) {
    // An opaque alpha plane says nothing; a still image drops it.
    data->alphaPresent = 0;
  }
  if (data->alphaPresent) {
    uint16_t alphaID = 0;
    result = createImageItems(encoder, settings, gridCols, gridRows, gridWidth, gridHeight,
                              OXEL_ITEM_CATEGORY_ALPHA, &alphaID);
    if (result != OXEL_RESULT_OK) return result;
    // Fetched by ID, because createImageItems returns no pointer and has added several items to
    // the array since the colour item was made.
    oxelEncoderItem* alphaItem = findItem(data, alphaID);
    alphaItem->irefToID = colorID;
    memcpy(alphaItem->irefType, "auxl", 4);
    // Placed inside the alpha branch because the reference needs an alpha item to point at; if the
    // plane was dropped above, no such reference is written.
    if (data->imageMetadata->alphaPremultiplied) {
      oxelEncoderItem* colorItem = findItem(data, colorID);
      colorItem->irefToID = alphaID;
      memcpy(colorItem->irefType, "prem", 4);
    }
  }

  if (gainMap) {
    oxelEncoderItem* toneMap;
    const oxelResult created = createItem(encoder, "tmap", "GMap", 5, &toneMap);
    if (created != OXEL_RESULT_OK) return created;
    // The ID is saved and the payload filled in before the gain map items are added, as these may
    // move the array and leave toneMap stale.
    const uint16_t toneMapID = toneMap->id;
    result = oxelEncoderWriteToneMapPayload(first->gainMap, &toneMap->metadataPayload, &encoder->diag);
    if (result != OXEL_RESULT_OK) return result;
    // The tone map's ID goes in ahead of the colour item's, so the group lists the tone-mapped
    // picture first.
    result = appendU16(&data->alternativeItemIDs, toneMapID);
    if (result == OXEL_RESULT_OK) result = appendU16(&data->alternativeItemIDs, colorID);
    if (result != OXEL_RESULT_OK)
      return fail(&encoder->diag, result, "Out of memory for the alternative group");

    const oxelImage* firstGainMap = first->gainMap->image;
    const oxelImage* lastGainMap = last->gainMap->image;
    uint16_t gainMapID = 0;
    // The gain map uses the colour grid's rows and columns but its own cell sizes, so its canvas
    // can be smaller than the colour canvas.
    result = createImageItems(
        encoder, settings, gridCols, gridRows, firstGainMap->width * (gridCols - 1) + lastGainMap->width,
        firstGainMap->height * (gridRows - 1) + lastGainMap->height, OXEL_ITEM_CATEGORY_GAIN_MAP, &gainMapID);
    if (result != OXEL_RESULT_OK) return result;
    oxelEncoderItem* gainMapItem = findItem(data, gainMapID);
    // The colour picture and the gain map are both inputs of the tone map item, so both point at
    // it. The gain map is hidden, while the colour item stays visible as the primary one.
    gainMapItem->hiddenImage = 1;
    gainMapItem->dimgFromID = toneMapID;
    findItem(data, colorID)->dimgFromID = toneMapID;
  }

  if (data->imageMetadata->exif.size) {
    size_t tiffOffset = 0;
    result = oxelGetExifTiffHeaderOffset(data->imageMetadata->exif.data,
                                         data->imageMetadata->exif.size, &tiffOffset);
    if (result != OXEL_RESULT_OK) {
      return fail(&encoder->diag, result, "the Exif payload has no TIFF header");
    }
    if (tiffOffset > UINT32_MAX) {
      return fail(&encoder->diag, OXEL_RESULT_INVALID_EXIF_PAYLOAD,
                  "the Exif TIFF header offset %llu does not fit 32 bits",
                  static_cast<unsigned long long>(tiffOffset));
    }
    // The item's payload starts with the TIFF header's offset as four bytes, most significant
    // first: an offset of 6 is written as 0, 0, 0, 6. The Exif bytes follow unchanged.
    const uint8_t prefix[4] = {static_cast<uint8_t>(tiffOffset >> 24),
                               static_cast<uint8_t>(tiffOffset >> 16),
                               static_cast<uint8_t>(tiffOffset >> 8), static_cast<uint8_t>(tiffOffset)};
    result = createMetadataItem(encoder, "Exif", "Exif", nullptr, prefix, sizeof(prefix),
                                data->imageMetadata->exif);
    if (result != OXEL_RESULT_OK) return result;
  }
  if (data->imageMetadata->xmp.size) {
    result = createMetadataItem(encoder, "mime", "XMP", "application/rdf+xml", nullptr, 0,
                                data->imageMetadata->xmp);
    if (result != OXEL_RESULT_OK) return result;
  }
  return OXEL_RESULT_OK;
}

oxelResult encodeItems(oxelEncoder* encoder, const oxelEncodeSettings& settings,
                       const oxelImage* const* cells, oxelAddImageFlags flags) {
  oxelEncoderData* data = encoder->data;
  // Read before this image's frame is pushed, so it is the number of images coded earlier and 0
  // for the first one.
  const uint32_t framesBefore = data->frames.count;
  bool firstCoded = true;
  for (uint32_t i = 0; i < data->items.count; ++i) {
    oxelEncoderItem* item = encoderItemAt(data, i);
    // Grid, tone map, Exif and XMP items got their payload when they were created and have nothing
    // to code.
    if (!item->codec) continue;
    const bool isGainMap = item->itemCategory == OXEL_ITEM_CATEGORY_GAIN_MAP;
    const oxelImage* cell = cells[item->cellIndex];
    const oxelImage* image = isGainMap ? (cell->gainMap ? cell->gainMap->image : nullptr) : cell;
    // The first cell of the same kind gives the coded size. A gain map is thus padded to the first
    // gain map cell and not to the colour cell.
    const oxelImage* reference = isGainMap ? (cells[0]->gainMap ? cells[0]->gainMap->image : nullptr)
                                           : cells[0];
    if (!image || !reference) {
      return fail(&encoder->diag, OXEL_RESULT_INTERNAL_ERROR, "item %u has no gain map image to code",
                  unsigned{item->id});
    }

    // Edge cells of a grid are coded at the full cell size; the grid canvas
    // cuts the padding off again.
    const bool pad = image->width != reference->width || image->height != reference->height;
    // Declared in the loop body so that the padded copy outlives the encodeImage call that reads
    // it and is freed before the next item. It stays empty when no padding is needed.
    ImageOwner padded(pad ? oxelImageCreateEmpty() : nullptr);
    if (pad) {
      const oxelResult result =
          padded.get() ? oxelImageCopyAndPad(padded.get(), image, reference->width, reference->height)
                       : OXEL_RESULT_OUT_OF_MEMORY;
      if (result != OXEL_RESULT_OK) {
        return fail(&encoder->diag, result, "padding cell %u to %ux%u failed: %s", item->cellIndex,
                    reference->width, reference->height, oxelResultToString(result));
      }
      image = padded.get();
    }

    const oxelResult result = item->codec->encodeImage(item->codec, &settings, image, item->itemCategory,
                                                       data->alphaPresent, flags, item->encodeOutput);
    // A codec that gives no specific reason is reported as a failure of its category, which tells
    // the caller whether colour, alpha or the gain map failed. Any other error is passed on as it
    // is.
    if (result == OXEL_RESULT_UNKNOWN_ERROR) return oxelEncodeFailureOfCategory(item->itemCategory);
    if (result != OXEL_RESULT_OK) return result;

    // The first item with a codec is the first colour cell, because createItems makes the colour
    // items before all others. Changing the local flags here therefore affects every item coded
    // after it in this call.
    if (firstCoded) {
      firstCoded = false;
      // A key frame the colour codec chose is forced on the alpha codec too,
      // so that both tracks can be entered at the same frames.
      const oxelArray& samples = item->encodeOutput->samples;
      // The count shows whether the last sample belongs to this image. For the third frame,
      // framesBefore is 2 and 3 samples are expected; a codec that holds frames back has fewer,
      // and its last sample would describe an earlier frame.
      if (!(flags & OXEL_ADD_IMAGE_FLAG_SINGLE) && data->alphaPresent && framesBefore > 0 &&
          samples.count == framesBefore + 1 &&
          oxelArrayAt<oxelEncodeSample>(&samples, samples.count - 1)->sync)
        flags |= OXEL_ADD_IMAGE_FLAG_FORCE_KEYFRAME;
    }
  }
  return OXEL_RESULT_OK;
}

// The checks of an add-image call that need no earlier image.
oxelResult checkImages(oxelEncoder* encoder, uint32_t gridCols, uint32_t gridRows,
                       const oxelImage* const* cells) {
  oxelDiagnostics* diag = &encoder->diag;
  const uint32_t cellCount = gridCols * gridRows;
  // Comes first, since every check below reads the cells without testing them.
  for (uint32_t i = 0; i < cellCount; ++i) {
    if (!cells[i]) {
      return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "image cell %u is null", i);
    }
  }
  const oxelImage* first = cells[0];
  const oxelImage* last = cells[cellCount - 1];
  oxelResult result = checkDepthAndFormat(first, "image", diag);
  if (result != OXEL_RESULT_OK) return result;
  // The first and last cells are enough: checkCells requires each width and height to equal one of
  // theirs, so no cell can be empty after that.
  if (!first->width || !first->height || !last->width || !last->height) {
    return fail(diag, OXEL_RESULT_NO_CONTENT, "image cells must not be empty, found %ux%u and %ux%u",
                first->width, first->height, last->width, last->height);
  }
  result = checkCells(gridCols, gridRows, cells, false, diag);
  if (result != OXEL_RESULT_OK) return result;
  return checkGainMaps(encoder, gridCols, gridRows, cells);
}

// The checks of a frame or layer against the first image.
oxelResult checkLaterImage(oxelEncoder* encoder, const oxelEncodeSettings& settings, uint32_t gridCols,
                           uint32_t gridRows, const oxelImage* const* cells) {
  const oxelEncoderData* data = encoder->data;
  oxelDiagnostics* diag = &encoder->diag;
  const oxelImage* first = cells[0];
  const oxelImage* last = cells[gridCols * gridRows - 1];
  // Testing one cell is enough, because checkGainMaps has already refused a grid in which only
  // some cells have a gain map.
  if (hasGainMapImage(first)) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED,
                "gain maps are not supported for image sequences or layered images");
  }
  if (!compatibleWithFirst(data, first)) {
    return fail(diag, OXEL_RESULT_INCOMPATIBLE_IMAGE,
                "the image must match the first one in depth, yuvFormat, yuvRange, "
                "yuvChromaSamplePosition, colorPrimaries, transferCharacteristics, "
                "matrixCoefficients, alphaPremultiplied and alpha presence");
  }
  // Every item's cell index refers to the first call's layout.
  if (gridCols != data->gridCols || gridRows != data->gridRows) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "the image must have the first one's grid of %ux%u cells, found %ux%u", data->gridCols,
                data->gridRows, gridCols, gridRows);
  }
  // The codecs keep the coded size of the first image.
  const uint64_t width = uint64_t{first->width} * (gridCols - 1) + last->width;
  const uint64_t height = uint64_t{first->height} * (gridRows - 1) + last->height;
  // With the grid layout already equal, an equal first cell and an equal total size mean that the
  // last cell is equal too, and with it every other cell.
  if (first->width != data->imageMetadata->width || first->height != data->imageMetadata->height ||
      width != data->gridWidth || height != data->gridHeight) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "the image size cannot change from %ux%u to %llux%llu",
                data->gridWidth, data->gridHeight, static_cast<unsigned long long>(width),
                static_cast<unsigned long long>(height));
  }
  // The count is of images already taken. With extraLayerCount 2, counts of 0, 1 and 2 pass and
  // the fourth image meets 3. A value of 0 means a plain sequence, which has no such limit.
  if (settings.extraLayerCount != 0 && data->frames.count > settings.extraLayerCount) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                "Too many layers sent. Expected %u layers, but got %u layers.", settings.extraLayerCount + 1,
                data->frames.count + 1);
  }
  // Track headers store 16.16 sizes.
  if (data->imageMetadata->width > kMaxSequenceDimension ||
      data->imageMetadata->height > kMaxSequenceDimension) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                "frames and layers after the first are limited to %ux%u pixels, found %ux%u",
                kMaxSequenceDimension, kMaxSequenceDimension, data->imageMetadata->width,
                data->imageMetadata->height);
  }
  return OXEL_RESULT_OK;
}

// Makes room for one more element, so that the push after coding cannot
// fail.
bool reserveOne(oxelArray* array) {
  // The pop restores the count at once, because encodeItems reads frames.count as the number of
  // images coded so far.
  if (!oxelArrayPush(array)) return false;
  oxelArrayPop(array);
  return true;
}

// Codes the image into the items of encoder->data and keeps what the call
// fixes; the caller has checked everything about the arguments.
oxelResult encodeAndCommit(oxelEncoder* encoder, const oxelEncodeSettings& settings,
                           const oxelImage* const* cells, uint64_t durationInTimescales,
                           oxelAddImageFlags flags) {
  oxelEncoderData* data = encoder->data;
  if (!reserveOne(&data->frames))
    return fail(&encoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for a frame");
  // The last step that can fail. What follows records the image as taken, so a failed call leaves
  // the saved settings, the options and the frame count as they were.
  const oxelResult result = encodeItems(encoder, settings, cells, flags);
  if (result != OXEL_RESULT_OK) return result;

  saveSettings(data, encoder, settings);
  if (flags & OXEL_ADD_IMAGE_FLAG_SINGLE) data->singleImage = 1;
  // Codec-specific options apply to one image. They are cleared after success, so a caller can
  // retry a failed image without setting them again.
  oxelCodecSpecificOptionsClear(encoder->csOptions);
  // Needs no null test, because reserveOne has made the room and nothing has been pushed to this
  // array since.
  oxelEncoderFrame* frame = static_cast<oxelEncoderFrame*>(oxelArrayPush(&data->frames));
  // A duration of 0 is stored as 1, so each frame lasts at least one timescale unit.
  frame->durationInTimescales = durationInTimescales == 0 ? 1 : durationInTimescales;
  return OXEL_RESULT_OK;
}

// The first image builds every item in a fresh record that replaces the
// empty one only once the image is coded: whatever fails, in the arguments
// (Exif, gain map metadata) or in the codec, the encoder stays unused.
oxelResult addFirstImage(oxelEncoder* encoder, const oxelEncodeSettings& settings, uint32_t gridCols,
                         uint32_t gridRows, const oxelImage* const* cells, uint64_t durationInTimescales,
                         oxelAddImageFlags flags) {
  oxelEncoderData* unused = encoder->data;
  oxelEncoderData* fresh = createData();
  if (!fresh) return fail(&encoder->diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the items of a file");
  // Exactly four bytes are copied, without a terminating zero. The values are fixed because
  // addImageInternal has already refused any codec other than AV1.
  memcpy(fresh->imageItemType, "av01", 4);
  memcpy(fresh->configPropName, "av1C", 4);
  // createItems and encodeAndCommit reach the record through encoder->data, so the fresh one is
  // put in place for them and taken out again if either fails.
  encoder->data = fresh;
  oxelResult result =
      createItems(encoder, settings, gridCols, gridRows, cells, flags, hasGainMapImage(cells[0]));
  if (result == OXEL_RESULT_OK)
    result = encodeAndCommit(encoder, settings, cells, durationInTimescales, flags);
  if (result != OXEL_RESULT_OK) {
    // The old record goes back before the fresh one is destroyed, so the encoder does not keep a
    // pointer to freed memory.
    encoder->data = unused;
    destroyData(fresh);
    return result;
  }
  destroyData(unused);
  return OXEL_RESULT_OK;
}

// How the caller wants the image taken.
enum class ImageKind {
  kAsFlagged,            // as the flags say
  kSingleUnlessLayered,  // a grid: a single image unless layers are set
};

// Every check comes before anything of the encoder changes, so a refused
// call leaves it ready for a correct one.
oxelResult addImageInternal(oxelEncoder* encoder, uint32_t gridCols, uint32_t gridRows,
                            const oxelImage* const* cells, uint64_t durationInTimescales,
                            oxelAddImageFlags flags, ImageKind kind) {
  // Valid up to the call of addFirstImage, which destroys this record on success; it must not be
  // read after that.
  const oxelEncoderData* data = encoder->data;
  oxelDiagnostics* diag = &encoder->diag;
  oxelResult result = checkSettings(encoder);
  if (result != OXEL_RESULT_OK) return result;
  // Has to come before the settings are resolved, as the next step reads the size of cells[0].
  result = checkImages(encoder, gridCols, gridRows, cells);
  if (result != OXEL_RESULT_OK) return result;
  // The size of one cell is used and not that of the grid, because each cell is coded as a picture
  // of its own and tiles are chosen for that picture.
  oxelEncodeSettings settings = oxelEncoderResolveSettings(encoder, cells[0]->width, cells[0]->height);
  if (kind == ImageKind::kSingleUnlessLayered && settings.extraLayerCount == 0)
    flags |= OXEL_ADD_IMAGE_FLAG_SINGLE;
  // Together with the check on items.count below, this makes a single image both the first and the
  // last image of its file.
  if (data->singleImage) {
    return fail(diag, OXEL_RESULT_ENCODE_COLOR_FAILED, "no image can be added after a single image");
  }
  if ((flags & OXEL_ADD_IMAGE_FLAG_SINGLE) && settings.extraLayerCount != 0) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "a single image cannot have layers (extraLayerCount %u)",
                settings.extraLayerCount);
  }
  if ((flags & OXEL_ADD_IMAGE_FLAG_SINGLE) && data->items.count != 0) {
    return fail(diag, OXEL_RESULT_INVALID_ARGUMENT, "a single image cannot follow other images");
  }
  if (oxelCodecTypeFromChoice(settings.codecChoice, OXEL_CODEC_FLAG_CAN_ENCODE) != OXEL_CODEC_TYPE_AV1) {
    return fail(diag, OXEL_RESULT_NO_CODEC_AVAILABLE, "only AV1 encoding is supported");
  }
  // Fills settings.changes for the codecs and refuses a changed fixed setting. Before the first
  // image there is nothing to compare with, so it passes.
  result = oxelEncoderDetectChanges(encoder, &settings);
  if (result != OXEL_RESULT_OK) return result;

  // No items means that no image has been taken yet, since addFirstImage installs its record only
  // after success. A first image that failed is therefore retried along the same path.
  if (data->items.count == 0)
    return addFirstImage(encoder, settings, gridCols, gridRows, cells, durationInTimescales, flags);
  result = checkLaterImage(encoder, settings, gridCols, gridRows, cells);
  if (result != OXEL_RESULT_OK) return result;
  return encodeAndCommit(encoder, settings, cells, durationInTimescales, flags);
}

// Extends a plane to the right and downwards by repeating its edge: a row a b c padded to five
// samples becomes a b c c c. The source must have at least one row and one column, otherwise srcW
// - 1 and srcH - 1 would wrap; oxelImageCopyAndPad checks that.
template <typename Sample>
void padPlane(const uint8_t* src, uint32_t srcRowBytes, uint32_t srcW, uint32_t srcH, uint8_t* dst,
              uint32_t dstRowBytes, uint32_t dstW, uint32_t dstH) {
  for (uint32_t y = 0; y < dstH; ++y) {
    uint8_t* dstRow = dst + size_t{y} * dstRowBytes;
    if (y >= srcH) {
      // Copies the last real row from the destination, where its right edge has already been
      // padded. This relies on the rows being handled from top to bottom.
      memcpy(dstRow, dst + size_t{srcH - 1} * dstRowBytes, size_t{dstW} * sizeof(Sample));
      continue;
    }
    memcpy(dstRow, src + size_t{y} * srcRowBytes, size_t{srcW} * sizeof(Sample));
    Sample edge;
    // The sample is moved with memcpy because the planes are byte pointers, which then need
    // neither alignment nor a cast for 16-bit samples.
    memcpy(&edge, dstRow + size_t{srcW - 1} * sizeof(Sample), sizeof(Sample));
    for (uint32_t x = srcW; x < dstW; ++x) memcpy(dstRow + size_t{x} * sizeof(Sample), &edge, sizeof(Sample));
  }
}

}  // namespace

oxelResult oxelEncodeFailureOfCategory(oxelItemCategory category) {
  switch (category) {
    case OXEL_ITEM_CATEGORY_ALPHA:
      return OXEL_RESULT_ENCODE_ALPHA_FAILED;
    case OXEL_ITEM_CATEGORY_GAIN_MAP:
      return OXEL_RESULT_ENCODE_GAIN_MAP_FAILED;
    default:
      return OXEL_RESULT_ENCODE_COLOR_FAILED;
  }
}

int32_t oxelQualityToQuantizer(int32_t quality) {
  const int32_t q = clampInt(quality, kQualityLimits.lo, kQualityLimits.hi);
  // Maps quality 100 to quantizer 0 and quality 0 to 63, with the added 50 rounding to the nearest
  // step: quality 50 gives 3200 / 100 = 32. Several qualities share a quantizer, as there are 101
  // of one and 64 of the other.
  return ((100 - q) * 63 + 50) / 100;
}

oxelEncodeSettings oxelEncoderResolveSettings(const oxelEncoder* encoder, uint32_t width, uint32_t height) {
  oxelEncodeSettings settings;
  // Fields that no table row fills, such as quantizer and changes, start at zero.
  memset(&settings, 0, sizeof(settings));
  for (const EncoderSetting& setting : kEncoderSettings) {
    if (setting.resolvedOffset == kNotResolved) continue;
    uint8_t* resolved = reinterpret_cast<uint8_t*>(&settings) + setting.resolvedOffset;
    if (setting.limits.clamped) {
      // The value passes through a local int32, as the table knows byte offsets and not types.
      // rowsFitTheirFields guarantees that both ends are of this size.
      int32_t value;
      memcpy(&value, fieldOf(encoder, setting), sizeof(value));
      value = setting.limits.apply(value);
      memcpy(resolved, &value, sizeof(value));
    } else {
      memcpy(resolved, fieldOf(encoder, setting), setting.size);
    }
  }
  // Runs last because it may replace the tile values copied above. It reads the quantizer bounds
  // from the encoder and not from the clamped copies.
  resolveDerived(encoder, width, height, &settings);
  return settings;
}

oxelResult oxelEncoderDetectChanges(oxelEncoder* encoder, oxelEncodeSettings* settings) {
  // Set first, so that a first image and a refused call both leave no change bits behind.
  settings->changes = 0;
  const oxelEncoderData* data = encoder->data;
  if (!data->previousSettingsValid) return OXEL_RESULT_OK;
  oxelEncoderChanges changes = derivedChanges(data->previousSettings, *settings);
  for (const EncoderSetting& setting : kEncoderSettings) {
    // Compares the values as the caller wrote them. Raising maxThreads from 64 to 100 is refused,
    // although both resolve to 64.
    if (memcmp(fieldOf(&data->previousRecord, setting), fieldOf(encoder, setting), setting.size) == 0)
      continue;
    if (setting.mutability.fixed) {
      return fail(&encoder->diag, OXEL_RESULT_CANNOT_CHANGE_SETTING, "%s cannot change after the first image",
                  setting.name);
    }
    changes |= setting.mutability.change;
  }
  // The options list is emptied after each coded image, so any entry in it was set for this one.
  if (encoder->csOptions->entries.count != 0) changes |= OXEL_ENCODER_CHANGE_CODEC_SPECIFIC;
  settings->changes = changes;
  return OXEL_RESULT_OK;
}

void oxelSetTileConfiguration(int32_t threadBudget, uint32_t width, uint32_t height,
                              int32_t* tileRowsLog2, int32_t* tileColsLog2) {
  *tileRowsLog2 = 0;
  *tileColsLog2 = 0;
  // Leaves one tile when there are no threads to share the work, and keeps a zero size away from
  // the divisions below.
  if (threadBudget < 2 || width == 0 || height == 0) return;
  // One tile per 512 x 512 pixels.
  uint64_t tiles = (uint64_t{width} * height + 262143) / 262144;
  // The count is limited by the budget and by 32, then rounded down to a power of two. 3840x2160
  // needs 32 tiles by area, a budget of 8 cuts that to 8, and log2Tiles becomes 3; a count of 5
  // would give 2.
  if (tiles > static_cast<uint64_t>(threadBudget)) tiles = static_cast<uint64_t>(threadBudget);
  if (tiles > 32) tiles = 32;
  int32_t log2Tiles = 0;
  while ((uint64_t{2} << log2Tiles) <= tiles) ++log2Tiles;
  auto floorLog2 = [](uint32_t v) {
    int32_t n = 0;
    while (v > 1) {
      v >>= 1;
      ++n;
    }
    return n;
  };
  // The longer side gets the larger share, more so the more stretched the picture is. With
  // log2Tiles 3, 3840x2160 has diff 0 and gets 1 for rows and 2 for columns, that is 2x4 tiles;
  // 8000x1000 has diff 3 and gets eight columns in one row.
  if (width >= height) {
    const int32_t diff = floorLog2(width / height);
    *tileRowsLog2 = (log2Tiles - diff > 0 ? log2Tiles - diff : 0) / 2;
    *tileColsLog2 = log2Tiles - *tileRowsLog2;
  } else {
    const int32_t diff = floorLog2(height / width);
    *tileColsLog2 = (log2Tiles - diff > 0 ? log2Tiles - diff : 0) / 2;
    *tileRowsLog2 = log2Tiles - *tileColsLog2;
  }
}

oxelResult oxelImageCopyAndPad(oxelImage* dst, const oxelImage* src, uint32_t width,
                               uint32_t height) {
  // The destination must be empty, as planes it already held would be replaced. Shrinking is
  // refused, and so is an empty source, which has no edge sample to repeat.
  if (dst->width || dst->height || dst->yuvPlanes[OXEL_CHANNEL_Y] || dst->alphaPlane ||
      width < src->width || height < src->height || src->width == 0 || src->height == 0)
    return OXEL_RESULT_INTERNAL_ERROR;
  oxelImageCopyDescription(dst, src);
  // Set after the description is copied, so that the padded size stands, and before the planes are
  // allocated for it.
  dst->width = width;
  dst->height = height;
  oxelPlanesFlags planes = 0;
  if (src->yuvPlanes[OXEL_CHANNEL_Y]) planes |= OXEL_PLANES_YUV;
  if (src->alphaPlane) planes |= OXEL_PLANES_A;
  if (planes) {
    const oxelResult result = oxelImageAllocatePlanes(dst, planes);
    if (result != OXEL_RESULT_OK) return result;
  }
  const bool u16 = oxelImageUsesU16(src);
  for (int c = OXEL_CHANNEL_Y; c <= OXEL_CHANNEL_A; ++c) {
    const uint8_t* srcPlane = oxelImagePlane(src, c);
    uint8_t* dstPlane = oxelImagePlane(dst, c);
    // Skips planes the image does not have, such as chroma in a monochrome picture or a missing
    // alpha plane.
    if (!srcPlane || !dstPlane) continue;
    // Sizes are asked for per plane, because subsampled chroma planes are smaller than the picture
    // and need their own amount of padding.
    const uint32_t srcW = oxelImagePlaneWidth(src, c);
    const uint32_t srcH = oxelImagePlaneHeight(src, c);
    const uint32_t dstW = oxelImagePlaneWidth(dst, c);
    const uint32_t dstH = oxelImagePlaneHeight(dst, c);
    if (u16) {
      padPlane<uint16_t>(srcPlane, oxelImagePlaneRowBytes(src, c), srcW, srcH, dstPlane,
                         oxelImagePlaneRowBytes(dst, c), dstW, dstH);
    } else {
      padPlane<uint8_t>(srcPlane, oxelImagePlaneRowBytes(src, c), srcW, srcH, dstPlane,
                        oxelImagePlaneRowBytes(dst, c), dstW, dstH);
    }
  }
  return OXEL_RESULT_OK;
}

}  // namespace oxel

using namespace oxel;

extern "C" {

OXEL_API oxelEncoder* oxelEncoderCreate(void) {
  oxelEncoder* encoder = static_cast<oxelEncoder*>(oxelAlloc(sizeof(oxelEncoder)));
  if (!encoder) return nullptr;
  // Fields not set below, such as autoTiling and the tile values, start at zero.
  memset(encoder, 0, sizeof(*encoder));
  encoder->codecChoice = OXEL_CODEC_CHOICE_AUTO;
  encoder->maxThreads = 1;
  encoder->speed = OXEL_SPEED_DEFAULT;
  encoder->keyframeInterval = 0;
  encoder->timescale = 1;
  encoder->repetitionCount = OXEL_REPETITION_COUNT_INFINITE;
  encoder->extraLayerCount = 0;
  encoder->quality = OXEL_QUALITY_DEFAULT;
  encoder->qualityAlpha = OXEL_QUALITY_DEFAULT;
  encoder->minQuantizer = 0;
  encoder->maxQuantizer = 63;
  // resolveDerived takes exactly 0 and 63 to mean that the caller left the alpha bounds alone. If
  // these defaults change, that test must change with them.
  encoder->minQuantizerAlpha = 0;
  encoder->maxQuantizerAlpha = 63;
  encoder->scalingMode = {{1, 1}, {1, 1}};
  encoder->qualityGainMap = OXEL_QUALITY_DEFAULT;
  // An empty record exists from the start, so the other functions can read encoder->data without
  // testing it for null.
  encoder->data = createData();
  encoder->csOptions = oxelCodecSpecificOptionsCreate();
  if (!encoder->data || !encoder->csOptions) {
    // destroyData reads its argument at once, so it is called only when the record was made.
    if (encoder->data) destroyData(encoder->data);
    oxelCodecSpecificOptionsDestroy(encoder->csOptions);
    oxelFree(encoder);
    return nullptr;
  }
  return encoder;
}

OXEL_API void oxelEncoderDestroy(oxelEncoder* encoder) {
  if (!encoder) return;
  oxelCodecSpecificOptionsDestroy(encoder->csOptions);
  destroyData(encoder->data);
  oxelFree(encoder);
}

OXEL_API oxelResult oxelEncoderSetCodecSpecificOption(oxelEncoder* encoder, const char* key,
                                                      const char* value) {
  if (!encoder || !key) return OXEL_RESULT_INVALID_ARGUMENT;
  // The option waits in the list for the next image that is coded successfully, and is then
  // cleared.
  return oxelCodecSpecificOptionsSet(encoder->csOptions, key, value);
}

OXEL_API oxelResult oxelEncoderAddImage(oxelEncoder* encoder, const oxelImage* image,
                                        uint64_t durationInTimescales,
                                        oxelAddImageFlags addImageFlags) {
  if (!encoder || !image) return OXEL_RESULT_INVALID_ARGUMENT;
  // Done after the null test, as the diagnostics are part of the encoder. An error message read
  // after the call then belongs to this call and not to an earlier one.
  oxelDiagnosticsClearError(&encoder->diag);
  const oxelImage* cells[1] = {image};
  return addImageInternal(encoder, 1, 1, cells, durationInTimescales, addImageFlags, ImageKind::kAsFlagged);
}

OXEL_API oxelResult oxelEncoderAddImageGrid(oxelEncoder* encoder, uint32_t gridCols,
                                            uint32_t gridRows, const oxelImage* const* cellImages,
                                            oxelAddImageFlags addImageFlags) {
  if (!encoder) return OXEL_RESULT_INVALID_ARGUMENT;
  oxelDiagnosticsClearError(&encoder->diag);
  // Tested before any cell is read. The range also keeps gridCols * gridRows from overflowing and
  // lets both values fit the bytes of the grid payload.
  if (gridCols == 0 || gridCols > kMaxGridCells || gridRows == 0 || gridRows > kMaxGridCells) {
    return fail(&encoder->diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                "a grid has 1 to %u columns and rows, found %ux%u", kMaxGridCells, gridCols, gridRows);
  }
  if (!cellImages) {
    return fail(&encoder->diag, OXEL_RESULT_INVALID_ARGUMENT, "cellImages is null");
  }
  // A grid gets a duration of 1, as the call takes none from the caller. It becomes a single image
  // unless extraLayerCount asks for layers.
  return addImageInternal(encoder, gridCols, gridRows, cellImages, 1, addImageFlags,
                          ImageKind::kSingleUnlessLayered);
}

OXEL_API oxelResult oxelEncoderFinish(oxelEncoder* encoder, oxelRWData* output) {
  if (!encoder || !output) return OXEL_RESULT_INVALID_ARGUMENT;
  return oxelEncoderFinishInternal(encoder, output);
}

// Adds one still image and writes the file in a single call. It fails on an encoder that has
// already taken an image, and once the image is added the encoder accepts no more. If adding
// fails, the finish step is not reached.
OXEL_API oxelResult oxelEncoderWrite(oxelEncoder* encoder, const oxelImage* image,
                                     oxelRWData* output) {
  if (!encoder || !image || !output) return OXEL_RESULT_INVALID_ARGUMENT;
  oxelDiagnosticsClearError(&encoder->diag);
  const oxelImage* cells[1] = {image};
  const oxelResult result =
      addImageInternal(encoder, 1, 1, cells, 1, OXEL_ADD_IMAGE_FLAG_SINGLE, ImageKind::kAsFlagged);
  if (result != OXEL_RESULT_OK) return result;
  return oxelEncoderFinishInternal(encoder, output);
}

OXEL_API size_t oxelEncoderGetGainMapSizeBytes(const oxelEncoder* encoder) {
  // A null encoder gives 0, and so does a new one, because its record is zero-filled.
  return encoder ? encoder->data->gainMapSizeBytes : 0;
}

}  // extern "C"
