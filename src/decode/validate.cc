// Checks of the items a reset chose: their sizes, grid tiles and properties.
#include <inttypes.h>
#include <string.h>

#include "core/diag.h"
#include "core/owners.h"
#include "decode/select.h"
#include "image/image.h"
#include "parse/grid.h"

namespace oxel {
namespace detail {
namespace {

// Tile items of a grid item in cell order.
oxelResult buildTileOrder(const oxelMeta* meta, const oxelImageGrid& layout, ChosenImage* grid,
                          oxelDiagnostics* diag) {
  // The product is taken in 64 bits so that it cannot wrap. A layout of no cells still allocates
  // one slot, so a null table can only mean that memory ran out.
  const uint64_t cells = uint64_t{layout.rows} * layout.columns;
  auto* table = static_cast<const oxelDecoderItem**>(oxelAlloc(sizeof(const oxelDecoderItem*) * (cells ? cells : 1)));
  if (!table) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the tile order of a grid");
  // The grid owns the table from here on, so the failure returns below have nothing to release.
  grid->tiles.reset(table);
  // A null slot stands for a cell not yet filled; the search for duplicates below relies on it.
  memset(table, 0, sizeof(const oxelDecoderItem*) * (cells ? cells : 1));
  uint64_t filled = 0;
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    if (item->inputOf != grid->id) continue;
    // In a grid of 2 by 3 the indices 0 to 5 are cells, so index 6 is refused, and so is a second
    // item that claims index 4.
    if (item->inputIndex >= cells || table[item->inputIndex]) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Tile item ID %u is not one cell of grid item ID %u", item->id,
                  grid->id);
    }
    table[item->inputIndex] = item;
    ++filled;
  }
  // No slot is filled twice, so equal counts prove that every cell has its tile. The later checks
  // read the slots without testing for null.
  if (filled != cells) {
    return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image item ID %u has %" PRIu64 " tiles for %" PRIu64
                " cells", grid->id, filled, cells);
  }
  // Fits in 32 bits, since cells now equals a number of items counted with a 32-bit index. The
  // count is set only on success.
  grid->tileCount = static_cast<uint32_t>(cells);
  return OXEL_RESULT_OK;
}

// The derived alpha grid needs one alpha plane per cell: a plane that fills
// several cells leaves the grid with fewer tiles than cells.
oxelResult checkDerivedTiles(const oxelMeta* meta, const ChosenImage& grid, oxelDiagnostics* diag) {
  const uint32_t itemCount = oxelMetaItemCount(meta);
  // One flag per item of the meta box, indexed by the item's position there rather than by its ID,
  // which may be far larger than the item count.
  BlockOwner<bool> seen(static_cast<bool*>(oxelAlloc(itemCount ? itemCount : 1)));
  if (!seen.get()) return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory for the tile order of a grid");
  memset(seen.get(), 0, itemCount ? itemCount : 1);
  uint64_t distinct = 0;
  for (uint32_t cell = 0; cell < grid.tileCount; ++cell) {
    const int64_t position = oxelMetaItemIndexOf(meta, grid.tiles.get()[cell]->id);
    // A plane that is not in the meta box is not counted, so it makes the grid fail like a
    // repeated one. Four cells filled by planes 5, 6, 6 and 7 give 3 distinct tiles, and the grid
    // is refused.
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

// Bytes outside printable ASCII become dots, so the message stays readable whatever the file
// holds: 'a', 'v', 0, '1' is shown as "av.1". The fifth byte of out is for the terminator.
void formatTypeForMessage(const uint8_t type[4], char out[5]) {
  for (int i = 0; i < 4; ++i) out[i] = (type[i] >= 32 && type[i] <= 126) ? static_cast<char>(type[i]) : '.';
  out[4] = '\0';
}

// Compares field by field, so padding bytes have no say. A field left out of this list may differ
// between tiles without being noticed.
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
  // Cells may run in another order than the file, so the loop goes on after a fault and keeps the
  // one with the lowest position. With faulty tiles at positions 7 and 5, the one at 5 is
  // reported.
  for (uint32_t cell = 0; cell < grid.tileCount; ++cell) {
    const oxelDecoderItem* tile = grid.tiles.get()[cell];
    const oxelProperty* tileAv1C = oxelItemPropertyFind(tile, "av1C");
    // The grid's av1C is read without a test: validateItemProperties has returned already if there
    // is none.
    if (tileAv1C && sameCodecConfiguration(tileAv1C->u.av1C, grid.av1C->u.av1C)) continue;
    const int64_t position = oxelMetaItemIndexOf(meta, tile->id);
    if (!faulty || position < faultyPosition) {
      faulty = tile;
      faultyPosition = position;
    }
  }
  if (!faulty) return OXEL_RESULT_OK;
  const char* tileType = reinterpret_cast<const char*>(faulty->type);
  // Looked up again to tell the two faults apart: no av1C at all, or one with other fields.
  if (!oxelItemPropertyFind(faulty, "av1C")) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Tile item ID %u of type '%.4s' is missing mandatory %s property",
                faulty->id, tileType, "av1C");
  }
  return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
              "The fields of the %s property of tile item ID %u of type '%.4s' differs from other tiles", "av1C",
              faulty->id, tileType);
}

// Two absent properties match, one absent does not. Values are compared as stored, so equal ratios
// written with different numbers count as different.
bool sameTransform(const oxelProperty* a, const oxelProperty* b, size_t valueSize) {
  if (!a || !b) return !a && !b;
  return memcmp(&a->u, &b->u, valueSize) == 0;
}

// The transforms that the base image and its gain map must share, in the
// order they are checked.
struct TransformCheck {
  const char* type;
  // Must be the size of the union member that belongs to type: a larger one would compare bytes
  // outside the value, a smaller one would miss some.
  size_t valueSize;
  const char* name;  // starts the message
};

const TransformCheck kTransformChecks[] = {
    {"pasp", sizeof(oxelPixelAspectRatioBox), "Pixel aspect ratio"},
    {"clap", sizeof(oxelCleanApertureBox), "Clean aperture"},
    {"irot", sizeof(oxelImageRotation), "Rotation"},
    {"imir", sizeof(oxelImageMirror), "Mirroring"},
};

}  // namespace

oxelResult checkItemSizes(const oxelDecoderData* data, oxelDiagnostics* diag) {
  const oxelMeta* meta = data->meta;
  const DecoderSettings& settings = data->settings;
  for (uint32_t i = 0; i < oxelMetaItemCount(meta); ++i) {
    const oxelDecoderItem* item = oxelMetaItemAt(meta, i);
    // Items that cannot be chosen may lack a size or have a bad one without failing the file.
    if (oxelDecoderItemShouldBeSkipped(item)) continue;
    const oxelProperty* ispe = oxelItemPropertyFind(item, "ispe");
    if (ispe) {
      // The size goes into the item's state, since the item itself is a parsed record and stays
      // unchanged. validateToneMapItem later reads the base image's size from such a state.
      ItemState* state = itemStateOf(data, item);
      if (!state) return fail(diag, OXEL_RESULT_INTERNAL_ERROR, "Item ID [%u] has no state", item->id);
      const uint32_t width = ispe->u.ispe.width;
      const uint32_t height = ispe->u.ispe.height;
      state->width = width;
      state->height = height;
      if (width == 0 || height == 0) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [%u] has an invalid size [%ux%u]", item->id, width,
                    height);
      }
      if (oxelDimensionsTooLarge(width, height, settings.imageSizeLimit, settings.imageDimensionLimit)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [%u] dimensions are too large [%ux%u]", item->id,
                    width, height);
      }
      continue;
    }
    // Reached only without an ispe. An alpha plane then passes with its state's size left as it
    // was, unless the strict flag asks for the property; any other usable item fails.
    const oxelProperty* auxC = oxelItemPropertyFind(item, "auxC");
    if (auxC && oxelIsAlphaURN(auxC->u.auxC.auxType)) {
      if (settings.strictFlags & OXEL_STRICT_ALPHA_ISPE_REQUIRED) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "[Strict] Alpha auxiliary image item ID [%u] is missing a mandatory ispe property", item->id);
      }
      continue;
    }
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Item ID [%u] is missing a mandatory ispe property", item->id);
  }
  return OXEL_RESULT_OK;
}

oxelResult orderGridTiles(const oxelMeta* meta, const oxelImageGrid& layout, ChosenImage* grid,
                          oxelDiagnostics* diag) {
  // The layout matters only for a grid of the file, whose tiles are still to be collected. Either
  // way this must succeed before checkGridTiles, which reads the tiles.
  return grid->derived ? checkDerivedTiles(meta, *grid, diag) : buildTileOrder(meta, layout, grid, diag);
}

oxelResult checkGridTiles(ChosenImage* grid, oxelDiagnostics* diag) {
  const oxelDecoderItem* const* tiles = grid->tiles.get();
  // Needs at least one tile, as the first is read before the loop.
  const oxelDecoderItem* first = tiles[0];
  for (uint32_t cell = 0; cell < grid->tileCount; ++cell) {
    const oxelDecoderItem* tile = tiles[cell];
    if (!oxelBoxTypeIs(tile->type, "av01")) {
      char printable[5];
      // The raw bytes follow in hexadecimal in the message, because different unprintable types
      // can look alike once dots replace their bytes.
      formatTypeForMessage(tile->type, printable);
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Tile item ID %u has an unknown item type '%.4s' (%02x%02x%02x%02x)", tile->id, printable,
                  tile->type[0], tile->type[1], tile->type[2], tile->type[3]);
    }
    if (tile->unsupportedEssential) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Grid image contains tile with an unsupported property marked as essential");
    }
    // Only the first tile must have its av1C here, since it may have to stand in for the grid's.
    // The other tiles are held to theirs in validateGridTiles.
    if (cell == 0 && !oxelItemPropertyFind(tile, "av1C")) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID, "Grid image's first tile is missing an %s property", "av1C");
    }
    if (memcmp(tile->type, first->type, 4) != 0) {
      return fail(diag, OXEL_RESULT_INVALID_IMAGE_GRID,
                  "Tile item ID %u of type '%.4s' differs from other tile type '%.4s'", tile->id,
                  reinterpret_cast<const char*>(tile->type), reinterpret_cast<const char*>(first->type));
    }
  }
  // An av1C of the grid's own takes precedence. The fallback has to be in place before
  // validateItemProperties, which refuses an image without av1C.
  if (!grid->av1C) grid->av1C = oxelItemPropertyFind(first, "av1C");
  return OXEL_RESULT_OK;
}

oxelResult validateItemProperties(const oxelMeta* meta, const ChosenImage& chosen, uint32_t strictFlags,
                                  oxelDiagnostics* diag) {
  // Tested first because both the comparison of the tiles and the expected depth below are taken
  // from it.
  const oxelProperty* av1C = chosen.av1C;
  if (!av1C) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                "Item ID %u of type '%.4s' is missing mandatory %s property", chosen.id, chosen.type, "av1C");
  }
  if (chosen.tiles.get()) {
    const oxelResult result = validateGridTiles(meta, chosen, diag);
    if (result != OXEL_RESULT_OK) return result;
  }
  const oxelProperty* pixi = chosen.properties.find("pixi");
  if (!pixi) {
    if (strictFlags & OXEL_STRICT_PIXI_REQUIRED) {
      return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                  "[Strict] Item ID %u of type '%.4s' is missing mandatory pixi property", chosen.id, chosen.type);
    }
  } else {
    // The expected depth follows from two flags: with highBitdepth set and twelveBit clear it is
    // 10, so a pixi of 10, 10, 10 passes and one of 8, 8, 8 fails at its first plane.
    const uint32_t depth = depthOf(av1C->u.av1C);
    // planeCount comes from the file's property, so the second bound keeps the index within the
    // first four depths.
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
      // The clean aperture can only be judged against the image size. The property may be absent
      // even after checkItemSizes, which lets alpha planes go without it.
      const oxelProperty* ispe = chosen.properties.find("ispe");
      if (!ispe) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED,
                    "[Strict] Item ID %u is missing an ispe property, so its clap property cannot be validated",
                    chosen.id);
      }
      oxelCropRect rect;
      // Only the success of the conversion counts; the rectangle itself is not kept.
      if (!oxelCropRectFromCleanApertureBox(&rect, &clap->u.clap, ispe->u.ispe.width, ispe->u.ispe.height, diag)) {
        return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "[Strict] Item ID %u has an invalid clap property", chosen.id);
      }
    }
  }
  return OXEL_RESULT_OK;
}

// The base state must already hold its size, so checkItemSizes has to run before this.
oxelResult validateToneMapItem(const PropertyList& toneMapProperties, const ItemState& base, oxelDiagnostics* diag) {
  const oxelProperty* ispe = toneMapProperties.find("ispe");
  if (!ispe) return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[tmap] missing mandatory ispe property");
  if (ispe->u.ispe.width != base.width || ispe->u.ispe.height != base.height) {
    return fail(diag, OXEL_RESULT_BMFF_PARSE_FAILED, "Box[tmap] ispe property width/height does not match base image");
  }
  // The mere presence of one of these is an error, whatever its value, even one that would change
  // nothing.
  if (toneMapProperties.find("pasp") || toneMapProperties.find("clap") || toneMapProperties.find("irot") ||
      toneMapProperties.find("imir")) {
    return fail(diag, OXEL_RESULT_INVALID_TONE_MAPPED_IMAGE,
                "Box[tmap] 'pasp', 'clap', 'irot' and 'imir' properties must be associated with base and "
                "gain map items instead of 'tmap'");
  }
  return OXEL_RESULT_OK;
}

oxelResult validateGainMapTransforms(const PropertyList& base, const PropertyList& gainMap, oxelDiagnostics* diag) {
  for (const TransformCheck& check : kTransformChecks) {
    // Stops at the first mismatch in table order. A base with an irot and a gain map without one
    // is reported as a "Rotation" mismatch, while a transform that both lack passes.
    if (!sameTransform(base.find(check.type), gainMap.find(check.type), check.valueSize)) {
      return fail(diag, OXEL_RESULT_DECODE_GAIN_MAP_FAILED,
                  "%s property mismatch between input items of tone-mapping derived image item", check.name);
    }
  }
  return OXEL_RESULT_OK;
}

}  // namespace detail
}  // namespace oxel
