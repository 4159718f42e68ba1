#ifndef OXEL_DECODE_SELECT_H
#define OXEL_DECODE_SELECT_H

// What a reset chooses to decode, and the steps that share it: choosing items
// or tracks (select.cc), checking what was chosen (validate.cc) and
// describing the image (metadata.cc). Every reset builds the selection anew
// from the parsed records, which it reads and never edits.

#include <stdint.h>

#include "core/array.h"
#include "core/owners.h"
#include "decode/decoder_data.h"
#include "oxel/oxel.h"
#include "parse/meta.h"
#include "parse/property.h"
#include "stream/ro_stream.h"

namespace oxel {

// True for items that can never be chosen as colour or alpha image: empty,
// with an unsupported essential property, not a coded or grid image, or a
// thumbnail.
bool oxelDecoderItemShouldBeSkipped(const oxelDecoderItem* item);

namespace detail {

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
  ItemState* state = nullptr;             // the item's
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

struct Selection {
  // The gain map is the second input of the 'tmap' item, chosen when it is
  // decoded.
  ChosenImage categories[OXEL_ITEM_CATEGORY_COUNT];
  // What describes the colour image: its item's or its track's properties.
  PropertyList colorProperties = PropertyList::ofArray(nullptr);
  const oxelProperty* colorAv1C = nullptr;
};

inline uint32_t depthOf(const oxelCodecConfiguration& av1C) {
  return av1C.twelveBit ? 12 : (av1C.highBitdepth ? 10 : 8);
}

// --- validate.cc

// Every usable item of the file's meta box must say how large it is before
// anything is allocated for its pixels; only alpha planes may leave it to
// their colour image. The sizes become the items' sizes for the decoder.
oxelResult checkItemSizes(const oxelDecoderData* data, oxelDiagnostics* diag);

// Puts a grid's tiles in cell order (the derived alpha grid brings its own
// and must fill each cell with a plane of its own).
oxelResult orderGridTiles(const oxelMeta* meta, const oxelImageGrid& layout, ChosenImage* grid,
                          oxelDiagnostics* diag);

// The tiles of a grid must be AV1 images of one type with nothing essential
// unknown; a grid without an av1C of its own takes its first tile's.
oxelResult checkGridTiles(ChosenImage* grid, oxelDiagnostics* diag);

// The chosen image's av1C, its tiles' av1C, 'pixi' and (with
// OXEL_STRICT_CLAP_VALID) 'clap' must agree.
oxelResult validateItemProperties(const oxelMeta* meta, const ChosenImage& chosen, uint32_t strictFlags,
                                  oxelDiagnostics* diag);

// A 'tmap' item must have the size of its base image and leave the
// transforms to its inputs.
oxelResult validateToneMapItem(const PropertyList& toneMapProperties, const ItemState& base, oxelDiagnostics* diag);

// The base and gain map images of a tone-mapped item must share their
// transforms.
oxelResult validateGainMapTransforms(const PropertyList& base, const PropertyList& gainMap, oxelDiagnostics* diag);

// --- metadata.cc

// Exif and XMP items of a meta box into decoder->image; with a non-zero
// filter only those that describe that item.
oxelResult readMetadata(oxelDecoder* decoder, const oxelMeta* meta, uint32_t filter);

// The alternate rendition's colour, light levels and planes, from the
// properties of the 'tmap' item.
oxelResult describeAlternateRendition(oxelDecoder* decoder, const PropertyList& toneMapProperties,
                                      oxelGainMap* gainMap);

// The colour codes of the gain map image, from its item's nclx.
oxelResult describeGainMapImage(const PropertyList& gainMapProperties, oxelImage* gainMapImage,
                                oxelDiagnostics* diag);

// Depth, format and chroma position from a codec configuration.
void describeFromCodecConfiguration(oxelImage* image, const oxelCodecConfiguration& av1C);

// Colour description, transforms, codec configuration and opaque properties
// of decoder->image (and of its gain map image), once the tiles are made.
oxelResult describeImage(oxelDecoder* decoder, const Selection& selection);

}  // namespace detail
}  // namespace oxel

#endif
