/*
 * Assembles the finished AVIF file from the encoder's items. oxelEncoderFinishInternal lets the
 * codecs finish, reads each coded item's configuration from its first sample, then has writeBoxes
 * write the boxes in file order to one stream over the caller's output. The meta boxes precede the
 * media data, so data offsets are first written as zeros and their positions kept in each item's
 * mdatFixups; writeMediaData fills them in once the payloads have a place. Properties pass through
 * PropertyWriter, which stores identical boxes once; the associations it gathers in each item's
 * ipma are written after the properties themselves.
 */
#include "encode/write.h"

#include <string.h>
#include <time.h>

#include "codec/codec.h"
#include "core/array.h"
#include "core/diag.h"
#include "core/owners.h"
#include "encode/chunk_finder.h"
#include "encode/encoder_data.h"
#include "encode/item_links.h"
#include "image/gain_map.h"
#include "oxel/oxel.h"
#include "parse/property.h"
#include "parse/sequence_header.h"
#include "stream/rw_stream.h"

namespace oxel {
namespace {

constexpr uint32_t kMaxPropertyIndex = 127;  // 7 bits in 'ipma'
// Only a starting size: a property such as a large ICC profile can exceed it, and the stream then
// grows the buffer.
constexpr size_t kScratchSize = 2048;

// Item types are four characters without a terminating NUL, so they are compared with memcmp over
// exactly four bytes, not as strings.
bool isType(const oxelEncoderItem* item, const char* type) { return memcmp(item->type, type, 4) == 0; }

// With extra layers, the frames added are the layers of one still image, so several frames make a
// sequence only when extraLayerCount is 0. A single frame is written as a plain image, without a
// movie box.
bool isSequence(const oxelEncoder* encoder) {
  return encoder->extraLayerCount == 0 && encoder->data->frames.count >= 2;
}

// Properties are written into a scratch buffer first, then either matched
// with an identical box already in 'ipco' or copied there once.
class PropertyWriter {
 public:
  ~PropertyWriter() {
    oxelArrayDestroy(&emitted_);
    oxelRWDataFree(&scratchData_);
  }
  // Must succeed before the first begin(). The scratch stream is started on scratchData_ of this
  // very object, so the writer is handed around by pointer and not copied.
  oxelResult init() {
    if (!oxelArrayCreate(&emitted_, sizeof(Emitted), 8)) return OXEL_RESULT_OUT_OF_MEMORY;
    OXEL_CHECK(oxelRWDataRealloc(&scratchData_, kScratchSize));
    oxelRWStreamStart(&scratch_, &scratchData_);
    return OXEL_RESULT_OK;
  }
  // The stream a property is written into; emptied for every property.
  oxelRWStream* begin() {
    // Rewinding keeps the allocated buffer for the next property. Bytes of an earlier, longer
    // property stay behind the new end, which is why finish() goes by the stream's offset and not
    // by the buffer's size.
    oxelRWStreamSetOffset(&scratch_, 0);
    return &scratch_;
  }
  // Ends the property started with begin(). If the same bytes were emitted before, only an
  // association with that box is added to ipma; otherwise the box is appended to output and gets
  // the next index. The output must stand inside the open 'ipco' box, since indexes count the
  // boxes there in order. For example, two items of equal size share one 'ispe': the second call
  // finds it and writes nothing to output.
  oxelResult finish(oxelRWStream* output, oxelArray* ipma, bool essential) {
    const size_t size = oxelRWStreamOffset(&scratch_);
    for (uint32_t i = 0; i < emitted_.count; ++i) {
      const Emitted* e = oxelArrayAt<Emitted>(&emitted_, i);
      // The whole box is compared, header included, so boxes of different type never match. The
      // essential flag is not part of the box, so one box can be essential for one item and not
      // for another.
      if (e->size == size && memcmp(output->raw->data + e->offset, scratchData_.data, size) == 0) {
        if (e->index == 0) return OXEL_RESULT_INTERNAL_ERROR;
        return associate(ipma, e->index, essential);
      }
    }
    // With 127 distinct boxes stored, a new one would need index 128, which does not fit in 7
    // bits. Matches with stored boxes are still accepted at this point, since the search comes
    // first.
    if (emitted_.count >= kMaxPropertyIndex) return OXEL_RESULT_INVALID_ARGUMENT;
    Emitted* e = static_cast<Emitted*>(oxelArrayPush(&emitted_));
    if (!e) return OXEL_RESULT_OUT_OF_MEMORY;
    // The count already includes the new entry, so indexes start at 1: the first box gets 1, the
    // 127th gets 127. In 'ipma' the index 0 means that no property is associated.
    e->index = static_cast<uint8_t>(emitted_.count);
    // Taken before the box is written, so it points at the box header. An offset is kept instead
    // of a pointer because the output buffer may move as it grows.
    e->offset = oxelRWStreamOffset(output);
    e->size = size;
    OXEL_CHECK(oxelRWStreamWrite(output, scratchData_.data, size));
    return associate(ipma, e->index, essential);
  }

 private:
  // Where one distinct property box lies in the output and which 'ipco' index it has.
  struct Emitted {
    uint8_t index;
    size_t offset;
    size_t size;
  };
  // Appends to the item's list in call order, which becomes the order in 'ipma'. That order
  // matters for the transforms.
  static oxelResult associate(oxelArray* ipma, uint8_t index, bool essential) {
    oxelPropertyAssociation* a = static_cast<oxelPropertyAssociation*>(oxelArrayPush(ipma));
    if (!a) return OXEL_RESULT_OUT_OF_MEMORY;
    a->index = index;
    a->essential = essential ? 1 : 0;
    return OXEL_RESULT_OK;
  }
  oxelArray emitted_ = {};
  oxelRWData scratchData_ = {nullptr, 0};
  oxelRWStream scratch_ = {};
};

// The payload is two 32-bit values, hence the size 8. Grids pass the size of the whole canvas,
// other items the size of their source image.
oxelResult writeIspe(PropertyWriter* w, oxelRWStream* out, oxelArray* ipma, uint32_t width,
                     uint32_t height) {
  oxelRWStream* s = w->begin();
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "ispe", 8, 0, 0, nullptr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, width));
  OXEL_CHECK(oxelRWStreamWriteU32(s, height));
  return w->finish(out, ipma, false);
}

// One count byte and one depth byte per channel, all with the same depth: three channels of 10
// bits give the payload 3, 10, 10, 10 and the size 4.
oxelResult writePixi(PropertyWriter* w, oxelRWStream* out, oxelArray* ipma, uint8_t channels,
                     uint32_t depth) {
  oxelRWStream* s = w->begin();
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "pixi", size_t{1} + channels, 0, 0, nullptr));
  OXEL_CHECK(oxelRWStreamWriteU8(s, channels));
  for (uint8_t c = 0; c < channels; ++c) OXEL_CHECK(oxelRWStreamWriteU8(s, static_cast<uint8_t>(depth)));
  return w->finish(out, ipma, false);
}

// Marks an item as an alpha plane. The aux type is written with the array's full size, the same
// size the box header announces.
oxelResult writeAuxC(PropertyWriter* w, oxelRWStream* out, oxelArray* ipma) {
  oxelRWStream* s = w->begin();
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "auxC", sizeof(kAlphaAuxType), 0, 0, nullptr));
  OXEL_CHECK(oxelRWStreamWriteChars(s, kAlphaAuxType, sizeof(kAlphaAuxType)));
  return w->finish(out, ipma, false);
}

// One box written by writeBox into the scratch stream, then shared.
template <typename WriteBox>
oxelResult writeProperty(PropertyWriter* w, oxelRWStream* out, oxelArray* ipma, bool essential,
                         WriteBox writeBox) {
  OXEL_CHECK(writeBox(w->begin()));
  return w->finish(out, ipma, essential);
}

// Passes on the properties the image carries as raw boxes, without looking into them. They are
// marked as not essential, so a reader that does not know them may still show the image.
oxelResult writeOpaqueProperties(PropertyWriter* w, oxelRWStream* out, oxelArray* ipma,
                                 const oxelImage* src) {
  for (uint32_t i = 0; i < src->numProperties; ++i) {
    const oxelImageItemProperty& p = src->properties[i];
    const bool uuid = memcmp(p.boxtype, "uuid", 4) == 0;
    oxelRWStream* s = w->begin();
    // The stored box type has no terminating NUL, while the box writer takes a string.
    const char type[5] = {static_cast<char>(p.boxtype[0]), static_cast<char>(p.boxtype[1]),
                          static_cast<char>(p.boxtype[2]), static_cast<char>(p.boxtype[3]), '\0'};
    // A 'uuid' box has its 16-byte user type between the header and the payload, and the box size
    // must count it: a payload of 10 bytes gives 26 for 'uuid' and 10 for other types.
    OXEL_CHECK(oxelRWStreamWriteBox(s, type, (uuid ? 16 : 0) + p.boxPayload.size, nullptr));
    if (uuid) OXEL_CHECK(oxelRWStreamWrite(s, p.usertype, 16));
    OXEL_CHECK(oxelRWStreamWrite(s, p.boxPayload.data, p.boxPayload.size));
    OXEL_CHECK(w->finish(out, ipma, false));
  }
  return OXEL_RESULT_OK;
}

// The order is crop, rotation, mirror. Readers apply transforms in the order of association, so
// changing the order here would change the picture shown. They are essential because a reader that
// skipped one would show the image wrongly.
oxelResult writeTransforms(PropertyWriter* w, oxelRWStream* out, oxelArray* ipma, const oxelImage* src) {
  if (src->transformFlags & OXEL_TRANSFORM_CLAP)
    OXEL_CHECK(writeProperty(w, out, ipma, true, [&](oxelRWStream* s) { return oxelWriteClapBox(s, src); }));
  if (src->transformFlags & OXEL_TRANSFORM_IROT)
    OXEL_CHECK(writeProperty(w, out, ipma, true, [&](oxelRWStream* s) { return oxelWriteIrotBox(s, src); }));
  if (src->transformFlags & OXEL_TRANSFORM_IMIR)
    OXEL_CHECK(writeProperty(w, out, ipma, true, [&](oxelRWStream* s) { return oxelWriteImirBox(s, src); }));
  return OXEL_RESULT_OK;
}

// Appends to dst, which the caller has emptied. When memory runs out it returns false and dst may
// hold part of the list.
bool copyAssociations(oxelArray* dst, const oxelArray* src) {
  for (uint32_t i = 0; i < src->count; ++i) {
    void* slot = oxelArrayPush(dst);
    if (!slot) return false;
    memcpy(slot, oxelArrayAt<oxelPropertyAssociation>(src, i), sizeof(oxelPropertyAssociation));
  }
  return true;
}

// All cells of a grid share the associations of its first cell.
const oxelEncoderItem* firstCellOfSameGrid(const oxelEncoderData* data, const ItemLinks& links,
                                           uint32_t itemIndex) {
  // Returns an earlier cell of the same grid whose associations can be copied, or nullptr if the
  // item must write its own. It relies on items being handled in ascending order, so that the
  // returned cell's list is already filled. With a grid at index 0 and cells at 1 to 4, item 3
  // gets item 1, while item 1 gets nullptr.
  const oxelEncoderItem* item = encoderItemAt(data, itemIndex);
  // Layered items are left out because their layer sizes property depends on their own samples, so
  // it can differ from cell to cell.
  if (itemIndex == 0 || item->dimgFromID == 0 || item->extraLayerCount != 0) return nullptr;
  const uint32_t derived = links.indexOf(item->dimgFromID);
  if (derived == ItemLinks::kNone || !isType(encoderItemAt(data, derived), "grid")) return nullptr;
  const uint32_t* inputs = links.inputs(derived);
  // Inputs are ascending, so the search can stop at the item itself; beyond it no list has been
  // filled yet.
  for (uint32_t k = 0; k < links.inputCount(derived) && inputs[k] < itemIndex; ++k) {
    const oxelEncoderItem* other = encoderItemAt(data, inputs[k]);
    if (other->extraLayerCount == 0) return other;
  }
  return nullptr;
}

// Writes the properties of one item into 'ipco' and fills its ipma list, which writeIprp writes
// out later. The image that describes the item is the base image, the gain map's image or, for a
// tone-mapped item, the alternate rendition. Descriptive properties come first and transforms
// last.
oxelResult writeItemProperties(oxelEncoder* encoder, const ItemLinks& links, PropertyWriter* w,
                               oxelRWStream* out, uint32_t itemIndex) {
  oxelEncoderData* data = encoder->data;
  oxelEncoderItem* item = encoderItemAt(data, itemIndex);
  // Associations left from an earlier attempt to finish would refer to another 'ipco', so the list
  // starts empty.
  oxelArray* ipma = &item->ipma;
  while (ipma->count) oxelArrayPop(ipma);
  const bool toneMap = isType(item, "tmap");
  const bool grid = isType(item, "grid");
  // Items such as Exif and XMP metadata are not pictures and keep an empty list; writeIprp then
  // gives them no entry in 'ipma'.
  if (!toneMap && !item->codec && !grid) return OXEL_RESULT_OK;

  if (const oxelEncoderItem* first = firstCellOfSameGrid(data, links, itemIndex)) {
    return copyAssociations(ipma, &first->ipma) ? OXEL_RESULT_OK : OXEL_RESULT_OUT_OF_MEMORY;
  }

  const bool gainMap = item->itemCategory == OXEL_ITEM_CATEGORY_GAIN_MAP;
  const bool alpha = item->itemCategory == OXEL_ITEM_CATEGORY_ALPHA;
  const oxelImage* base = data->imageMetadata;
  const oxelImage* src = toneMap ? data->altImageMetadata : base;
  if (gainMap) {
    if (!base->gainMap || !base->gainMap->image) return OXEL_RESULT_INTERNAL_ERROR;
    src = base->gainMap->image;
  }

  // A grid's description comes from its first cell, whose size is that of one cell, so the canvas
  // size has to come from the item itself.
  OXEL_CHECK(writeIspe(w, out, ipma, grid ? item->gridWidth : src->width,
                       grid ? item->gridHeight : src->height));
  // Alpha is coded as a single plane whatever the pixel format of the base image, so its 'pixi'
  // lists one channel.
  const bool monochromeSource = alpha || src->yuvFormat == OXEL_PIXEL_FORMAT_YUV400;
  if (!toneMap || base->gainMap->altDepth != 0 || base->gainMap->altPlaneCount != 0)
    OXEL_CHECK(writePixi(w, out, ipma, monochromeSource ? 1 : 3, src->depth));
  // Only coded items have a configuration; grids and tone-mapped items have no codec. It is
  // essential, since a reader cannot decode the item without it. The av1C value was set from the
  // first sample before any box was written.
  if (item->codec) {
    OXEL_CHECK(writeProperty(w, out, ipma, true, [&](oxelRWStream* s) {
      return oxelWriteCodecConfigurationBox(s, data->configPropName, item->av1C);
    }));
  }

  if (alpha) {
    OXEL_CHECK(writeAuxC(w, out, ipma));
  } else if (gainMap) {
    // The colour description is that of the gain map's own image, but the pixel aspect ratio below
    // is taken from the base image, with which the gain map has to line up.
    OXEL_CHECK(writeProperty(w, out, ipma, false, [&](oxelRWStream* s) { return oxelWriteNclxBox(s, src); }));
    if (base->transformFlags & OXEL_TRANSFORM_PASP)
      OXEL_CHECK(writeProperty(w, out, ipma, false, [&](oxelRWStream* s) { return oxelWritePaspBox(s, base); }));
  } else {
    // An ICC profile and the 'nclx' description may both be present. The 'nclx' box is written
    // either way, because the matrix coefficients and range are needed to convert from YUV.
    if (src->icc.size)
      OXEL_CHECK(writeProperty(w, out, ipma, false, [&](oxelRWStream* s) { return oxelWriteProfBox(s, src); }));
    OXEL_CHECK(writeProperty(w, out, ipma, false, [&](oxelRWStream* s) { return oxelWriteNclxBox(s, src); }));
    if (src->transformFlags & OXEL_TRANSFORM_PASP)
      OXEL_CHECK(writeProperty(w, out, ipma, false, [&](oxelRWStream* s) { return oxelWritePaspBox(s, src); }));
    // Both values at zero mean that no light level is known, and the box is left out.
    if (src->clli.maxCLL || src->clli.maxPALL)
      OXEL_CHECK(writeProperty(w, out, ipma, false, [&](oxelRWStream* s) { return oxelWriteClliBox(s, src); }));
  }
  if (item->extraLayerCount != 0) {
    OXEL_CHECK(writeProperty(w, out, ipma, false, [&](oxelRWStream* s) { return oxelWriteLayerSizesBox(s, item); }));
  }
  OXEL_CHECK(writeOpaqueProperties(w, out, ipma, src));

  if (gainMap) {
    if ((base->transformFlags & OXEL_TRANSFORM_CLAP) && src->width == base->width &&
        src->height == base->height)
      return OXEL_RESULT_NOT_IMPLEMENTED;
    // The base image's transforms are written for the gain map, so any set on the gain map's own
    // image would be lost; they are refused instead.
    if (src->transformFlags != OXEL_TRANSFORM_NONE) return OXEL_RESULT_ENCODE_GAIN_MAP_FAILED;
    return writeTransforms(w, out, ipma, base);
  }
  if (!alpha) return writeTransforms(w, out, ipma, src);
  return OXEL_RESULT_OK;
}

// Names the major brand and the compatible brands. A sequence is also readable as a still image,
// so the image brands are listed in both cases.
oxelResult writeFtyp(const oxelEncoder* encoder, oxelRWStream* s) {
  const oxelEncoderData* data = encoder->data;
  const bool sequence = isSequence(encoder);
  oxelBoxMarker marker;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "ftyp", 0, &marker));
  OXEL_CHECK(oxelRWStreamWriteChars(s, sequence ? "avis" : "avif", 4));
  // The minor version.
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
  OXEL_CHECK(oxelRWStreamWriteChars(s, "avif", 4));
  if (sequence) {
    // The 'avio' brand announces a track made only of frames that decode on their own. One item
    // whose samples are all sync samples is enough. Items without samples are skipped, since they
    // would count as all sync without holding a frame.
    bool allSyncItem = false;
    for (uint32_t i = 0; i < data->items.count && !allSyncItem; ++i) {
      const oxelEncoderItem* item = encoderItemAt(data, i);
      if (!sampleCount(item)) continue;
      bool allSync = true;
      for (uint32_t k = 0; k < sampleCount(item); ++k) allSync = allSync && sampleAt(item, k)->sync;
      allSyncItem = allSync;
    }
    if (allSyncItem) OXEL_CHECK(oxelRWStreamWriteChars(s, "avio", 4));
    OXEL_CHECK(oxelRWStreamWriteChars(s, "avis", 4));
    OXEL_CHECK(oxelRWStreamWriteChars(s, "msf1", 4));
    OXEL_CHECK(oxelRWStreamWriteChars(s, "iso8", 4));
  }
  OXEL_CHECK(oxelRWStreamWriteChars(s, "mif1", 4));
  OXEL_CHECK(oxelRWStreamWriteChars(s, "miaf", 4));
  const oxelImage* image = data->imageMetadata;
  // The AVIF profile brands are claimed by format and depth alone: 4:2:0 gets the baseline brand
  // MA1B and 4:4:4 the advanced brand MA1A. Other formats, and 12-bit images, get neither.
  if (image->depth == 8 || image->depth == 10) {
    if (image->yuvFormat == OXEL_PIXEL_FORMAT_YUV420) {
      OXEL_CHECK(oxelRWStreamWriteChars(s, "MA1B", 4));
    } else if (image->yuvFormat == OXEL_PIXEL_FORMAT_YUV444) {
      OXEL_CHECK(oxelRWStreamWriteChars(s, "MA1A", 4));
    }
  }
  for (uint32_t i = 0; i < data->items.count; ++i) {
    if (isType(encoderItemAt(data, i), "tmap")) {
      OXEL_CHECK(oxelRWStreamWriteChars(s, "tmap", 4));
      // The brand is listed once, however many such items there are.
      break;
    }
  }
  return oxelRWStreamFinishBox(s, marker);
}

}  // namespace

// Remembers where a 32-bit data offset was left as zero, so that patchFixups or patchFixup can
// fill it in. Call it just before writing the field, with the stream's current offset. Positions
// are stored in 32 bits, so one that does not fit is refused.
oxelResult oxelEncoderAddFixup(oxelEncoderItem* item, size_t offset) {
  if (offset > UINT32_MAX) return OXEL_RESULT_INVALID_ARGUMENT;
  uint32_t* slot = static_cast<uint32_t*>(oxelArrayPush(&item->mdatFixups));
  if (!slot) return OXEL_RESULT_OUT_OF_MEMORY;
  *slot = static_cast<uint32_t>(offset);
  return OXEL_RESULT_OK;
}

namespace {

// For an item with several samples, only the first counts: its location entry describes a still
// image, namely the first frame of the sequence.
size_t firstPayloadSize(const oxelEncoderItem* item) {
  return sampleCount(item) ? sampleAt(item, 0)->data.size : item->metadataPayload.size;
}

// Writes where each item's bytes lie. Sizes are known already, but offsets are not, so each offset
// is a zero with a fixup. A layered item gets one extent per layer, other items a single one.
oxelResult writeIloc(oxelEncoderData* data, oxelRWStream* s) {
  oxelBoxMarker marker;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "iloc", 0, 0, 0, &marker));
  // Both sizes are in bytes, one per half byte, so every extent takes 8 bytes and no offset or
  // length may exceed 32 bits.
  OXEL_CHECK(oxelRWStreamWriteU8(s, 0x44));  // offset_size 4, length_size 4
  OXEL_CHECK(oxelRWStreamWriteU8(s, 0x00));  // base_offset_size 0, reserved
  OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(data->items.count)));
  for (uint32_t i = 0; i < data->items.count; ++i) {
    oxelEncoderItem* item = encoderItemAt(data, i);
    OXEL_CHECK(oxelRWStreamWriteU16(s, item->id));
    OXEL_CHECK(oxelRWStreamWriteU16(s, 0));  // data_reference_index
    if (item->extraLayerCount != 0) {
      const uint32_t layers = item->extraLayerCount + 1;
      if (sampleCount(item) != layers) return OXEL_RESULT_INTERNAL_ERROR;
      OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(layers)));
      for (uint32_t k = 0; k < layers; ++k) {
        // The fixups are added in layer order, so the k-th fixup belongs to layer k. writeLayers
        // depends on this when it patches them one by one.
        OXEL_CHECK(oxelEncoderAddFixup(item, oxelRWStreamOffset(s)));
        OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
        const size_t size = sampleAt(item, k)->data.size;
        if (size > UINT32_MAX) return OXEL_RESULT_INVALID_ARGUMENT;
        OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(size)));
      }
      continue;
    }
    OXEL_CHECK(oxelRWStreamWriteU16(s, 1));
    OXEL_CHECK(oxelEncoderAddFixup(item, oxelRWStreamOffset(s)));
    OXEL_CHECK(oxelRWStreamWriteU32(s, 0));
    const size_t size = firstPayloadSize(item);
    if (size > UINT32_MAX) return OXEL_RESULT_INVALID_ARGUMENT;
    OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(size)));
  }
  return oxelRWStreamFinishBox(s, marker);
}

// Lists the ID, type and name of every item. In version 2 of 'infe', flag bit 0 marks a hidden
// item, one not meant to be shown by itself.
oxelResult writeIinf(const oxelEncoderData* data, oxelRWStream* s) {
  oxelBoxMarker marker;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "iinf", 0, 0, 0, &marker));
  OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(data->items.count)));
  for (uint32_t i = 0; i < data->items.count; ++i) {
    const oxelEncoderItem* item = encoderItemAt(data, i);
    // Such an entry would need a further URI field after the name, which is not written here.
    if (isType(item, "uri ")) return OXEL_RESULT_NOT_IMPLEMENTED;
    oxelBoxMarker infe;
    OXEL_CHECK(oxelRWStreamWriteFullBox(s, "infe", 0, 2, item->hiddenImage ? 1 : 0, &infe));
    OXEL_CHECK(oxelRWStreamWriteU16(s, item->id));
    OXEL_CHECK(oxelRWStreamWriteU16(s, 0));  // item_protection_index
    OXEL_CHECK(oxelRWStreamWriteChars(s, item->type, 4));
    // The size counts the NUL, so even an empty name takes one byte; readers find the content type
    // of a 'mime' item by that terminator.
    OXEL_CHECK(oxelRWStreamWriteChars(s, item->infeName, item->infeNameSize));
    if (isType(item, "mime"))
      OXEL_CHECK(oxelRWStreamWriteChars(s, item->infeContentType, item->infeContentTypeSize));
    OXEL_CHECK(oxelRWStreamFinishBox(s, infe));
  }
  return oxelRWStreamFinishBox(s, marker);
}

// Writes two kinds of links: 'dimg' from a derived item to its inputs, and the item's own link to
// irefToID, such as from alpha or metadata to the image it belongs to.
oxelResult writeIref(const oxelEncoderData* data, const ItemLinks& links, oxelRWStream* s) {
  oxelBoxMarker iref = 0;
  bool open = false;
  // The box is opened at the first link, so a file without links has no empty 'iref'.
  auto openIref = [&]() -> oxelResult {
    if (open) return OXEL_RESULT_OK;
    open = true;
    return oxelRWStreamWriteFullBox(s, "iref", 0, 0, 0, &iref);
  };
  for (uint32_t i = 0; i < data->items.count; ++i) {
    const oxelEncoderItem* item = encoderItemAt(data, i);
    const uint32_t inputs = links.inputCount(i);
    if (inputs) {
      if (inputs > UINT16_MAX) return OXEL_RESULT_INTERNAL_ERROR;
      OXEL_CHECK(openIref());
      // Two bytes for the item's ID, two for the count and two per input: a grid of 4 cells gives
      // 12. Inputs are written in item order, and for a grid that order decides where each cell is
      // placed.
      OXEL_CHECK(oxelRWStreamWriteBox(s, "dimg", 4 + size_t{2} * inputs, nullptr));
      OXEL_CHECK(oxelRWStreamWriteU16(s, item->id));
      OXEL_CHECK(oxelRWStreamWriteU16(s, static_cast<uint16_t>(inputs)));
      for (uint32_t k = 0; k < inputs; ++k)
        OXEL_CHECK(oxelRWStreamWriteU16(s, encoderItemAt(data, links.inputs(i)[k])->id));
    }
    if (item->irefToID) {
      OXEL_CHECK(openIref());
      const char type[5] = {item->irefType[0], item->irefType[1], item->irefType[2],
                            item->irefType[3], '\0'};
      // Three 16-bit values: the item, a count of 1 and the target.
      OXEL_CHECK(oxelRWStreamWriteBox(s, type, 6, nullptr));
      OXEL_CHECK(oxelRWStreamWriteU16(s, item->id));
      OXEL_CHECK(oxelRWStreamWriteU16(s, 1));
      OXEL_CHECK(oxelRWStreamWriteU16(s, item->irefToID));
    }
  }
  return open ? oxelRWStreamFinishBox(s, iref) : OXEL_RESULT_OK;
}

// Writes all property boxes into 'ipco' and then the list of associations. The first step must be
// complete before the second, because writeItemProperties fills the ipma lists that the second
// reads.
oxelResult writeIprp(oxelEncoder* encoder, const ItemLinks& links, oxelRWStream* s) {
  oxelEncoderData* data = encoder->data;
  oxelBoxMarker iprp;
  oxelBoxMarker ipco;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "iprp", 0, &iprp));
  OXEL_CHECK(oxelRWStreamWriteBox(s, "ipco", 0, &ipco));
  {
    PropertyWriter writer;
    OXEL_CHECK(writer.init());
    // One writer serves all items, which lets them share boxes, and ascending order lets later
    // grid cells copy the list of the first.
    for (uint32_t i = 0; i < data->items.count; ++i) OXEL_CHECK(writeItemProperties(encoder, links, &writer, s, i));
  }
  OXEL_CHECK(oxelRWStreamFinishBox(s, ipco));

  // The entry count precedes the entries, so items with associations are counted first, by the
  // same condition that the loop below uses to skip the others.
  uint32_t entries = 0;
  for (uint32_t i = 0; i < data->items.count; ++i)
    if (encoderItemAt(data, i)->ipma.count) ++entries;
  oxelBoxMarker ipma;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "ipma", 0, 0, 0, &ipma));
  OXEL_CHECK(oxelRWStreamWriteU32(s, entries));
  for (uint32_t i = 0; i < data->items.count; ++i) {
    const oxelEncoderItem* item = encoderItemAt(data, i);
    if (!item->ipma.count) continue;
    // The number of associations is stored in one byte.
    if (item->ipma.count > 255) return OXEL_RESULT_INTERNAL_ERROR;
    OXEL_CHECK(oxelRWStreamWriteU16(s, item->id));
    OXEL_CHECK(oxelRWStreamWriteU8(s, static_cast<uint8_t>(item->ipma.count)));
    for (uint32_t k = 0; k < item->ipma.count; ++k) {
      const oxelPropertyAssociation* a = oxelArrayAt<oxelPropertyAssociation>(&item->ipma, k);
      if (a->index > kMaxPropertyIndex) return OXEL_RESULT_INTERNAL_ERROR;
      // Each association is one byte with the essential flag on top: property 3 gives 0x83 if
      // essential and 0x03 if not.
      OXEL_CHECK(oxelRWStreamWriteBits(s, a->essential ? 1 : 0, 1));
      OXEL_CHECK(oxelRWStreamWriteBits(s, a->index, 7));
    }
  }
  OXEL_CHECK(oxelRWStreamFinishBox(s, ipma));
  return oxelRWStreamFinishBox(s, iprp);
}

// Writes the items that are alternatives to each other as one 'altr' group, in the order of the
// list, which readers take as the order of preference. Nothing is written if the list is empty.
oxelResult writeGrpl(oxelEncoderData* data, oxelRWStream* s, oxelDiagnostics* diag) {
  if (data->alternativeItemIDs.count == 0) return OXEL_RESULT_OK;
  // Groups share the 16-bit ID space of the items.
  if (data->lastItemID == UINT16_MAX) {
    return fail(diag, OXEL_RESULT_NOT_IMPLEMENTED, "A file holds at most %u items and groups", unsigned{UINT16_MAX});
  }
  // The group takes the next free ID, which must differ from every item's ID. The check above
  // keeps the increment from wrapping to 0.
  const uint16_t groupID = ++data->lastItemID;
  oxelBoxMarker grpl;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "grpl", 0, &grpl));
  oxelBoxMarker altr;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "altr", 0, 0, 0, &altr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, groupID));
  OXEL_CHECK(oxelRWStreamWriteU32(s, data->alternativeItemIDs.count));
  for (uint32_t i = 0; i < data->alternativeItemIDs.count; ++i)
    OXEL_CHECK(oxelRWStreamWriteU32(s, *oxelArrayAt<uint16_t>(&data->alternativeItemIDs, i)));
  OXEL_CHECK(oxelRWStreamFinishBox(s, altr));
  return oxelRWStreamFinishBox(s, grpl);
}

// Writes the 'meta' box with all boxes that describe the items. It adds the location fixups, so it
// must run before the media data is written, and the item list must not change afterwards.
oxelResult writeMeta(oxelEncoder* encoder, oxelRWStream* s) {
  oxelEncoderData* data = encoder->data;
  oxelBoxMarker meta;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "meta", 0, 0, 0, &meta));

  oxelBoxMarker hdlr;
  OXEL_CHECK(oxelRWStreamWriteFullBox(s, "hdlr", 0, 0, 0, &hdlr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, 0));  // pre_defined
  OXEL_CHECK(oxelRWStreamWriteChars(s, "pict", 4));
  OXEL_CHECK(oxelRWStreamWriteZeros(s, 12));
  // A single NUL ends the name.
  OXEL_CHECK(oxelRWStreamWriteU8(s, 0));  // empty name
  OXEL_CHECK(oxelRWStreamFinishBox(s, hdlr));

  // An ID of 0 means that there is no primary item, and the box is left out.
  if (data->primaryItemID != 0) {
    OXEL_CHECK(oxelRWStreamWriteFullBox(s, "pitm", 2, 0, 0, nullptr));
    OXEL_CHECK(oxelRWStreamWriteU16(s, data->primaryItemID));
  }
  ItemLinks links;
  // The links hold item indexes, so they are built once the item list is final and shared by the
  // two writers that need them.
  OXEL_CHECK(links.init(data));
  OXEL_CHECK(writeIloc(data, s));
  OXEL_CHECK(writeIinf(data, s));
  OXEL_CHECK(writeIref(data, links, s));
  OXEL_CHECK(writeIprp(encoder, links, s));
  OXEL_CHECK(writeGrpl(data, s, &encoder->diag));
  return oxelRWStreamFinishBox(s, meta);
}

// Assigns each item to exactly one of three passes: metadata and tone mapping first, then alpha
// and gain maps, colour last. The small payloads and the auxiliary planes are thus at hand before
// a reader that loads the file from front to back has the colour data. A grid's own payload goes
// by its category.
bool inPass(const oxelEncoderItem* item, int pass) {
  const bool metadata = isType(item, "Exif") || isType(item, "mime") || isType(item, "tmap");
  if (pass == 1) return metadata;
  if (metadata) return false;
  const bool colour = item->itemCategory == OXEL_ITEM_CATEGORY_COLOR;
  return pass == 2 ? !colour : colour;
}

// Writes the same offset into every field recorded for the item, then returns the stream to its
// end so that writing can go on. The samples of an item lie one after the other, so the offset of
// the first serves all fields.
oxelResult patchFixups(oxelRWStream* s, const oxelEncoderItem* item, size_t offset) {
  if (offset > UINT32_MAX) return OXEL_RESULT_INVALID_ARGUMENT;
  const size_t end = oxelRWStreamOffset(s);
  for (uint32_t i = 0; i < item->mdatFixups.count; ++i) {
    oxelRWStreamSetOffset(s, *oxelArrayAt<uint32_t>(&item->mdatFixups, i));
    OXEL_CHECK(oxelRWStreamWriteU32(s, static_cast<uint32_t>(offset)));
  }
  oxelRWStreamSetOffset(s, end);
  return OXEL_RESULT_OK;
}

// The same for a single field, used for layers, whose extents lie apart and have different
// offsets.
oxelResult patchFixup(oxelRWStream* s, const oxelEncoderItem* item, uint32_t index, size_t offset) {
  if (offset > UINT32_MAX || index >= item->mdatFixups.count) return OXEL_RESULT_INTERNAL_ERROR;
  const size_t end = oxelRWStreamOffset(s);
  oxelRWStreamSetOffset(s, *oxelArrayAt<uint32_t>(&item->mdatFixups, index));
  // The result is checked only after the position is restored, so the stream stands at its end
  // even on failure.
  const oxelResult result = oxelRWStreamWriteU32(s, static_cast<uint32_t>(offset));
  oxelRWStreamSetOffset(s, end);
  return result;
}

// Layered items go last, interleaved layer by layer (alpha before colour),
// so that each layer of both planes is complete before the next begins.
oxelResult writeLayers(oxelEncoder* encoder, oxelRWStream* s, ChunkFinder* finder) {
  oxelEncoderData* data = encoder->data;
  // Items without samples are left out, so every index in the lists below has something to write.
  auto layered = [](const oxelEncoderItem* item) { return item->extraLayerCount != 0 && sampleCount(item); };
  uint32_t counts[2] = {0, 0};  // alpha, colour
  for (uint32_t i = 0; i < data->items.count; ++i) {
    const oxelEncoderItem* item = encoderItemAt(data, i);
    if (layered(item)) ++counts[item->itemCategory == OXEL_ITEM_CATEGORY_ALPHA ? 0 : 1];
  }
  if (counts[0] + counts[1] == 0) return OXEL_RESULT_OK;
  // The layered alpha items in item order, then the layered colour ones.
  BlockOwner<uint32_t> order(static_cast<uint32_t*>(oxelAlloc(sizeof(uint32_t) * (counts[0] + counts[1]))));
  if (!order.get()) return OXEL_RESULT_OUT_OF_MEMORY;
  // Both lists share one block: the colour list starts right after the last alpha entry, and the
  // counts from the first loop are their exact lengths.
  uint32_t* lists[2] = {order.get(), order.get() + counts[0]};
  uint32_t filled[2] = {0, 0};
  for (uint32_t i = 0; i < data->items.count; ++i) {
    const oxelEncoderItem* item = encoderItemAt(data, i);
    if (!layered(item)) continue;
    const int kind = item->itemCategory == OXEL_ITEM_CATEGORY_ALPHA ? 0 : 1;
    lists[kind][filled[kind]++] = i;
  }
  const uint32_t pairs = counts[0] > counts[1] ? counts[0] : counts[1];
  // With one alpha and one colour item of two layers, this writes alpha 0, colour 0, alpha 1,
  // colour 1. The round for layer 2 then finds nothing to write and ends the loop.
  for (uint32_t layer = 0;; ++layer) {
    bool wrote = false;
    // Alpha item j, then colour item j, for every j: the pairs stay together.
    for (uint32_t j = 0; j < pairs; ++j) {
      for (int kind = 0; kind < 2; ++kind) {
        // The lists may differ in length; a colour item without an alpha partner is simply written
        // alone.
        if (j >= counts[kind]) continue;
        oxelEncoderItem* found = encoderItemAt(data, lists[kind][j]);
        if (layer >= sampleCount(found)) continue;
        if (layer >= kMaxLayers) return OXEL_RESULT_INTERNAL_ERROR;
        const oxelRWData& sample = sampleAt(found, layer)->data;
        // Returns the offset of the same bytes written earlier, or 0 if there are none. Offset 0
        // cannot be a real result, because 'ftyp' and 'meta' come before the media data.
        size_t offset = finder->find(s, sample.data, sample.size);
        if (offset == 0) {
          offset = oxelRWStreamOffset(s);
          OXEL_CHECK(oxelRWStreamWrite(s, sample.data, sample.size));
          if (kind == 0) {
            encoder->ioStats.alphaOBUSize += sample.size;
          } else {
            encoder->ioStats.colorOBUSize += sample.size;
          }
        }
        // Also done when the bytes were shared, since this layer's extent still needs its offset.
        // The layer number serves as the fixup index, as writeIloc added them in that order.
        OXEL_CHECK(patchFixup(s, found, layer, offset));
        wrote = true;
      }
    }
    if (!wrote) return OXEL_RESULT_OK;
  }
}

// Calls visit(bytes, size) for every payload that writeMediaData and
// writeLayers look for in the media data before writing it.
template <typename Visit>
void forEachSharablePayload(const oxelEncoderData* data, Visit visit) {
  // Must follow the conditions under which the writers call find(). Items with several samples are
  // left out unless they are layered, because their samples have to lie together and are written
  // without a lookup.
  for (uint32_t i = 0; i < data->items.count; ++i) {
    const oxelEncoderItem* item = encoderItemAt(data, i);
    const uint32_t samples = sampleCount(item);
    if (item->extraLayerCount != 0) {
      for (uint32_t k = 0; k < samples; ++k) visit(sampleAt(item, k)->data.data, sampleAt(item, k)->data.size);
    } else if (samples == 1) {
      visit(sampleAt(item, 0)->data.data, sampleAt(item, 0)->data.size);
    } else if (samples == 0 && item->metadataPayload.size) {
      visit(item->metadataPayload.data, item->metadataPayload.size);
    }
  }
}

// Writes the payloads in the order given by inPass, the layered items last, and fills in the
// offsets recorded earlier. Identical payloads are written once and share an offset. The size
// statistics are reset here and grow only with bytes actually written, so a shared payload is
// counted once.
oxelResult writeMediaData(oxelEncoder* encoder, oxelRWStream* s) {
  oxelEncoderData* data = encoder->data;
  encoder->ioStats.colorOBUSize = 0;
  encoder->ioStats.alphaOBUSize = 0;
  data->gainMapSizeBytes = 0;
  oxelBoxMarker mdat;
  OXEL_CHECK(oxelRWStreamWriteBox(s, "mdat", 0, &mdat));
  ChunkFinder finder;
  uint32_t sharable = 0;
  // Two rounds over the same payloads: the first counts them so that the finder can be set up for
  // that number, the second announces each one. Both must come before start() and the first
  // lookup.
  forEachSharablePayload(data, [&](const uint8_t*, size_t) { ++sharable; });
  OXEL_CHECK(finder.init(sharable));
  forEachSharablePayload(data, [&](const uint8_t* bytes, size_t size) { finder.expect(bytes, size); });
  finder.start(s);
  for (int pass = 1; pass <= 3; ++pass) {
    for (uint32_t i = 0; i < data->items.count; ++i) {
      oxelEncoderItem* item = encoderItemAt(data, i);
      const uint32_t samples = sampleCount(item);
      // An item without bytes, such as one that only refers to others, takes no space and gets no
      // offset.
      if (!samples && !item->metadataPayload.size) continue;
      if (!inPass(item, pass)) continue;
      // writeLayers patches one fixup per layer, so the number of fixups has to equal the number
      // of samples; this is checked before any layer is written.
      if (item->extraLayerCount != 0) {
        // Written layer by layer below.
        if (samples != item->mdatFixups.count) return OXEL_RESULT_INTERNAL_ERROR;
        continue;
      }

      // Zero stands for not found, or not looked for when the item has several samples.
      size_t offset = 0;
      if (samples <= 1) {
        const uint8_t* bytes = samples ? sampleAt(item, 0)->data.data : item->metadataPayload.data;
        const size_t size = samples ? sampleAt(item, 0)->data.size : item->metadataPayload.size;
        offset = finder.find(s, bytes, size);
      }
      if (offset == 0) {
        // Taken before the first sample, so that it is the start of the whole run of samples.
        offset = oxelRWStreamOffset(s);
        if (samples == 0) {
          OXEL_CHECK(oxelRWStreamWrite(s, item->metadataPayload.data, item->metadataPayload.size));
        }
        for (uint32_t k = 0; k < samples; ++k) {
          const oxelRWData& sample = sampleAt(item, k)->data;
          OXEL_CHECK(oxelRWStreamWrite(s, sample.data, sample.size));
          if (item->itemCategory == OXEL_ITEM_CATEGORY_COLOR) {
            encoder->ioStats.colorOBUSize += sample.size;
          } else if (item->itemCategory == OXEL_ITEM_CATEGORY_ALPHA) {
            encoder->ioStats.alphaOBUSize += sample.size;
          } else {
            data->gainMapSizeBytes += sample.size;
          }
        }
      }
      OXEL_CHECK(patchFixups(s, item, offset));
    }
  }
  OXEL_CHECK(writeLayers(encoder, s, &finder));
  return oxelRWStreamFinishBox(s, mdat);
}

}  // namespace

// Writes the 'av1C' payload, always four bytes. For 8-bit 4:2:0 with profile 0, level index 8,
// tier 0 and chroma position 0, the bytes are 0x81, 0x08, 0x0C, 0x00.
oxelResult oxelWriteCodecConfigurationBox(oxelRWStream* s, const char type[4], const oxelCodecConfiguration& c) {
  const char boxType[5] = {type[0], type[1], type[2], type[3], '\0'};
  oxelBoxMarker marker;
  OXEL_CHECK(oxelRWStreamWriteBox(s, boxType, 0, &marker));
  const size_t start = oxelRWStreamOffset(s);
  OXEL_CHECK(oxelRWStreamWriteBits(s, 1, 1));  // marker
  OXEL_CHECK(oxelRWStreamWriteBits(s, 1, 7));  // version
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.seqProfile, 3));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.seqLevelIdx0, 5));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.seqTier0, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.highBitdepth, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.twelveBit, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.monochrome, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.chromaSubsamplingX, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.chromaSubsamplingY, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(s, c.chromaSamplePosition, 2));
  OXEL_CHECK(oxelRWStreamWriteBits(s, 0, 3));  // reserved
  OXEL_CHECK(oxelRWStreamWriteBits(s, 0, 1));  // initial_presentation_delay_present
  OXEL_CHECK(oxelRWStreamWriteBits(s, 0, 4));  // reserved
  // The fields above must add up to 32 bits; one added or resized without its counterpart would
  // shift all that follow.
  if (oxelRWStreamOffset(s) - start != 4) return OXEL_RESULT_INTERNAL_ERROR;
  return oxelRWStreamFinishBox(s, marker);
}

// The size 11 is 4 for the colour type, 6 for the three codes and 1 for the range. The range flag
// is the top bit of the last byte, so full range gives 0x80.
oxelResult oxelWriteNclxBox(oxelRWStream* s, const oxelImage* image) {
  OXEL_CHECK(oxelRWStreamWriteBox(s, "colr", 11, nullptr));
  OXEL_CHECK(oxelRWStreamWriteChars(s, "nclx", 4));
  OXEL_CHECK(oxelRWStreamWriteU16(s, image->colorPrimaries));
  OXEL_CHECK(oxelRWStreamWriteU16(s, image->transferCharacteristics));
  OXEL_CHECK(oxelRWStreamWriteU16(s, image->matrixCoefficients));
  OXEL_CHECK(oxelRWStreamWriteBits(s, image->yuvRange == OXEL_RANGE_FULL ? 1 : 0, 1));
  return oxelRWStreamWriteBits(s, 0, 7);
}

// Uses the same box type as the 'nclx' description; the four characters after the header tell the
// two apart. Callers check that the profile is not empty.
oxelResult oxelWriteProfBox(oxelRWStream* s, const oxelImage* image) {
  OXEL_CHECK(oxelRWStreamWriteBox(s, "colr", 4 + image->icc.size, nullptr));
  OXEL_CHECK(oxelRWStreamWriteChars(s, "prof", 4));
  return oxelRWStreamWrite(s, image->icc.data, image->icc.size);
}

oxelResult oxelWritePaspBox(oxelRWStream* s, const oxelImage* image) {
  OXEL_CHECK(oxelRWStreamWriteBox(s, "pasp", 8, nullptr));
  OXEL_CHECK(oxelRWStreamWriteU32(s, image->pasp.hSpacing));
  return oxelRWStreamWriteU32(s, image->pasp.vSpacing);
}

oxelResult oxelWriteClliBox(oxelRWStream* s, const oxelImage* image) {
  OXEL_CHECK(oxelRWStreamWriteBox(s, "clli", 4, nullptr));
  OXEL_CHECK(oxelRWStreamWriteU16(s, image->clli.maxCLL));
  return oxelRWStreamWriteU16(s, image->clli.maxPALL);
}

// Eight 32-bit values make 32 bytes. Each numerator is followed by its denominator, in the order
// width, height, horizontal offset, vertical offset.
oxelResult oxelWriteClapBox(oxelRWStream* s, const oxelImage* image) {
  OXEL_CHECK(oxelRWStreamWriteBox(s, "clap", 32, nullptr));
  const oxelCleanApertureBox& c = image->clap;
  const uint32_t values[8] = {c.widthN, c.widthD, c.heightN, c.heightD, c.horizOffN, c.horizOffD, c.vertOffN, c.vertOffD};
  for (uint32_t v : values) OXEL_CHECK(oxelRWStreamWriteU32(s, v));
  return OXEL_RESULT_OK;
}

oxelResult oxelWriteIrotBox(oxelRWStream* s, const oxelImage* image) {
  OXEL_CHECK(oxelRWStreamWriteBox(s, "irot", 1, nullptr));
  OXEL_CHECK(oxelRWStreamWriteBits(s, 0, 6));
  // The angle counts quarter turns and has two bits; the mask keeps a larger value out of the
  // reserved bits, so 5 is written as 1.
  return oxelRWStreamWriteBits(s, image->irot.angle & 3u, 2);
}

oxelResult oxelWriteImirBox(oxelRWStream* s, const oxelImage* image) {
  OXEL_CHECK(oxelRWStreamWriteBox(s, "imir", 1, nullptr));
  OXEL_CHECK(oxelRWStreamWriteBits(s, 0, 7));
  return oxelRWStreamWriteBits(s, image->imir.axis & 1u, 1);
}

// Writes the sizes of all layers but the last, whose size follows from the item's total. The box
// has room for three sizes, and unused ones stay 0. Two layers of 500 and 70000 bytes give 500, 0,
// 0, and the short form suffices, as the 70000 is not stored.
oxelResult oxelWriteLayerSizesBox(oxelRWStream* s, const oxelEncoderItem* item) {
  uint32_t sizes[3] = {0, 0, 0};
  bool large = false;
  for (uint32_t k = 0; k < item->extraLayerCount && k < 3; ++k) {
    if (k >= sampleCount(item)) return OXEL_RESULT_INTERNAL_ERROR;
    const size_t size = sampleAt(item, k)->data.size;
    if (size > UINT32_MAX) return OXEL_RESULT_INVALID_ARGUMENT;
    sizes[k] = static_cast<uint32_t>(size);
    // One size above 65535 switches all three fields to 32 bits, since a single flag covers them
    // all.
    if (size >= 65536) large = true;
  }
  // One flag byte and three sizes: 1 + 3 * 4 = 13 in the large form, 1 + 3 * 2 = 7 in the short
  // one.
  OXEL_CHECK(oxelRWStreamWriteBox(s, "a1lx", large ? 13 : 7, nullptr));
  OXEL_CHECK(oxelRWStreamWriteBits(s, 0, 7));
  OXEL_CHECK(oxelRWStreamWriteBits(s, large ? 1 : 0, 1));
  for (uint32_t size : sizes) {
    OXEL_CHECK(large ? oxelRWStreamWriteU32(s, size) : oxelRWStreamWriteU16(s, static_cast<uint16_t>(size)));
  }
  return OXEL_RESULT_OK;
}

// Builds the payload of a 'tmap' item from the gain map's metadata. It is written to a local
// buffer and handed to payload only at the end, so payload is left as it was if validation or a
// write fails.
oxelResult oxelEncoderWriteToneMapPayload(const oxelGainMap* gainMap, oxelRWData* payload,
                                          oxelDiagnostics* diag) {
  RWDataOwner buffer;
  oxelRWStream s;
  oxelRWStreamStart(&s, buffer.get());
  OXEL_CHECK(oxelRWStreamWriteU8(&s, 0));  // version
  OXEL_CHECK(oxelGainMapValidateMetadata(gainMap, diag));
  OXEL_CHECK(oxelRWStreamWriteU16(&s, 0));  // minimum_version
  OXEL_CHECK(oxelRWStreamWriteU16(&s, 0));  // writer_version
  // If channels 1 and 2 equal channel 0 in all five values, one set is written for all. Fractions
  // are compared by numerator and denominator, so 1/2 and 2/4 count as different; that costs space
  // but does not change the meaning.
  bool multichannel = false;
  for (int c = 1; c < 3; ++c) {
    auto same = [](auto a, auto b) { return a.n == b.n && a.d == b.d; };
    if (!same(gainMap->gainMapMin[c], gainMap->gainMapMin[0]) ||
        !same(gainMap->gainMapMax[c], gainMap->gainMapMax[0]) ||
        !same(gainMap->gainMapGamma[c], gainMap->gainMapGamma[0]) ||
        !same(gainMap->baseOffset[c], gainMap->baseOffset[0]) ||
        !same(gainMap->alternateOffset[c], gainMap->alternateOffset[0]))
      multichannel = true;
  }
  OXEL_CHECK(oxelRWStreamWriteBits(&s, multichannel ? 1 : 0, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(&s, gainMap->useBaseColorSpace ? 1 : 0, 1));
  OXEL_CHECK(oxelRWStreamWriteBits(&s, 0, 6));
  OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->baseHdrHeadroom.n));
  OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->baseHdrHeadroom.d));
  OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->alternateHdrHeadroom.n));
  OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->alternateHdrHeadroom.d));
  const int channels = multichannel ? 3 : 1;
  for (int c = 0; c < channels; ++c) {
    // Signed numerators are cast to unsigned, which keeps their two's complement bits: -1 is
    // written as 0xFFFFFFFF.
    OXEL_CHECK(oxelRWStreamWriteU32(&s, static_cast<uint32_t>(gainMap->gainMapMin[c].n)));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->gainMapMin[c].d));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, static_cast<uint32_t>(gainMap->gainMapMax[c].n)));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->gainMapMax[c].d));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->gainMapGamma[c].n));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->gainMapGamma[c].d));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, static_cast<uint32_t>(gainMap->baseOffset[c].n)));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->baseOffset[c].d));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, static_cast<uint32_t>(gainMap->alternateOffset[c].n)));
    OXEL_CHECK(oxelRWStreamWriteU32(&s, gainMap->alternateOffset[c].d));
  }
  const size_t size = oxelRWStreamOffset(&s);
  // The fixed part takes 1 + 2 + 2 + 1 + 16 = 22 bytes and each channel ten 32-bit values, or 40
  // bytes: 22 + 40 = 62 for one channel, 22 + 120 = 142 for three.
  if (size != (multichannel ? 142u : 62u)) return OXEL_RESULT_INTERNAL_ERROR;
  return oxelRWDataSet(payload, buffer.get()->data, size);
}

namespace {

// The media data must come last, because it patches offset fields in boxes that have to be written
// by then. The movie box is written only for sequences.
oxelResult writeBoxes(oxelEncoder* encoder, oxelRWStream* s, uint64_t now) {
  OXEL_CHECK(writeFtyp(encoder, s));
  OXEL_CHECK(writeMeta(encoder, s));
  if (isSequence(encoder)) OXEL_CHECK(oxelEncoderWriteMovie(encoder, s, now));
  return writeMediaData(encoder, s);
}

}  // namespace

// Finishes all codecs, checks what they delivered and writes the file into output. The checks come
// before the first box, so a missing or incomplete sample is reported with its item ID. Errors
// leave a message in encoder->diag.
oxelResult oxelEncoderFinishInternal(oxelEncoder* encoder, oxelRWData* output) {
  // Clears the message of an earlier call, so that a failure below is not described by an old one.
  oxelDiagnosticsClearError(&encoder->diag);
  oxelEncoderData* data = encoder->data;
  oxelDiagnostics* diag = &encoder->diag;
  if (data->items.count == 0) return fail(diag, OXEL_RESULT_NO_CONTENT, "No image was added before finishing");
  // The codec type is needed further down to parse the sequence headers.
  const oxelCodecType codecType = oxelCodecTypeFromChoice(encoder->codecChoice, OXEL_CODEC_FLAG_CAN_ENCODE);
  if (codecType == OXEL_CODEC_TYPE_UNKNOWN) {
    return fail(diag, OXEL_RESULT_NO_CODEC_AVAILABLE, "No codec that can encode is available");
  }

  for (uint32_t i = 0; i < data->items.count; ++i) {
    oxelEncoderItem* item = encoderItemAt(data, i);
    // Grids, metadata and tone-mapped items have their payload already and nothing to finish.
    if (!item->codec) continue;
    if (!item->codec->encodeFinish(item->codec, item->encodeOutput)) {
      // Running out of memory is told apart from other codec failures, which are reported by the
      // item's category.
      if (item->codec->encodeOutOfMemory) {
        return fail(diag, OXEL_RESULT_OUT_OF_MEMORY, "Out of memory while the codec finished item ID %u", item->id);
      }
      return fail(diag, oxelEncodeFailureOfCategory(item->itemCategory), "The codec failed to finish item ID %u",
                  item->id);
    }
    // Codecs may hold frames back until they are finished, so the count is only final here. Each
    // frame must have given exactly one sample per coded item.
    if (sampleCount(item) != data->frames.count) {
      return fail(diag, oxelEncodeFailureOfCategory(item->itemCategory),
                  "The codec gave %u samples for item ID %u of %u frames", sampleCount(item), item->id,
                  data->frames.count);
    }
    // A layered image needs one added frame per layer: with extraLayerCount 2, three frames. Since
    // the samples equal the frames at this point, a difference means that too few or too many
    // images were added.
    if (item->extraLayerCount != 0 && sampleCount(item) != item->extraLayerCount + 1) {
      return fail(diag, OXEL_RESULT_INVALID_ARGUMENT,
                  "Expected %u frames given to oxelEncoderAddImage() to encode this layered image "
                  "according to extraLayerCount, but got %u frames.",
                  item->extraLayerCount + 1, sampleCount(item));
    }
  }
  for (uint32_t i = 0; i < data->items.count; ++i) {
    oxelEncoderItem* item = encoderItemAt(data, i);
    if (!sampleCount(item)) continue;
    oxelSequenceHeader header;
    // The configuration is read from the coded data itself, so the 'av1C' box agrees with what the
    // codec actually produced. It must be set before writeItemProperties uses it.
    const oxelRWData& first = sampleAt(item, 0)->data;
    const oxelROData sample = {first.data, first.size};
    if (!oxelSequenceHeaderParse(&header, &sample, codecType)) {
      return fail(diag, oxelEncodeFailureOfCategory(item->itemCategory),
                  "The coded data of item ID %u has no sequence header", item->id);
    }
    item->av1C = header.av1C;
  }
  oxelRWStream s;
  oxelRWStreamStart(&s, output);
  // Seconds since 1904, the epoch of ISOBMFF times.
  const uint64_t now = static_cast<uint64_t>(time(nullptr)) + 2082844800u;
  // Positions from an earlier attempt would make the patching overwrite unrelated bytes, and would
  // upset the check that a layered item has one fixup per sample.
  for (uint32_t i = 0; i < data->items.count; ++i) {
    oxelArray& fixups = encoderItemAt(data, i)->mdatFixups;
    while (fixups.count) oxelArrayPop(&fixups);
  }
  const oxelResult result = writeBoxes(encoder, &s, now);
  if (result != OXEL_RESULT_OK) {
    // The writers' own failures are running out of memory and limits of
    // the format; those without a message of their own get this one.
    return fail(diag, result, "Writing the file failed: %s", oxelResultToString(result));
  }
  oxelRWStreamFinishWrite(&s);
  return OXEL_RESULT_OK;
}

}  // namespace oxel
