#ifndef OXEL_ENCODE_ENCODER_DATA_H
#define OXEL_ENCODE_ENCODER_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "codec/codec.h"
#include "core/array.h"
#include "oxel/oxel.h"
#include "parse/property.h"
#include "stream/rw_stream.h"

namespace oxel {

// One entry of an item's 'ipma' list.
struct oxelPropertyAssociation {
  uint8_t index;  // 1..127
  oxelBool essential;
};

// One item of the file being written, zero-filled when created.
struct oxelEncoderItem {
  uint16_t id;
  char type[4];                         // "av01", "grid", "tmap", "Exif" or "mime"
  oxelCodec* codec;                     // coded items only; owned
  oxelCodecEncodeOutput* encodeOutput;  // owned, every item has one
  oxelRWData metadataPayload;           // payload of a non-coded item
  oxelCodecConfiguration av1C;          // from the first sample, at finish
  uint32_t cellIndex;
  oxelItemCategory itemCategory;
  oxelBool hiddenImage;
  const char* infeName;  // static text
  size_t infeNameSize;   // counts the NUL
  const char* infeContentType;
  size_t infeContentTypeSize;
  oxelArray mdatFixups;  // uint32: output offsets of 32-bit data offset fields
  uint16_t irefToID;
  char irefType[4];
  uint32_t gridCols;
  uint32_t gridRows;
  uint32_t gridWidth;
  uint32_t gridHeight;
  uint32_t extraLayerCount;
  uint16_t dimgFromID;  // derived item taking this one as input; 0 = none
  oxelArray ipma;       // oxelPropertyAssociation
};

struct oxelEncoderFrame {
  uint64_t durationInTimescales;
};

}  // namespace oxel

// The encoder's internal state (oxelEncoder.data); the public header
// declares it, hence the global name.
struct oxelEncoderData {
  oxel::oxelArray items;   // oxelEncoderItem, in creation order
  oxel::oxelArray frames;  // oxelEncoderFrame, one per successful add-image call
  // The settings of the last successful add-image call: as set in the
  // public record (only the fields of the settings table are copied), which
  // refusals and change bits compare with, and as resolved.
  oxelEncoder previousRecord;
  oxel::oxelEncodeSettings previousSettings;
  oxelBool previousSettingsValid;
  // Cell layout and canvas size of the first call, which later frames and
  // layers must repeat.
  uint32_t gridCols;
  uint32_t gridRows;
  uint32_t gridWidth;
  uint32_t gridHeight;
  oxelImage* imageMetadata;     // owned, description only: the first cell of the first image
  oxelImage* altImageMetadata;  // owned, the gain map's alternate rendition
  uint16_t lastItemID;
  uint16_t primaryItemID;
  oxel::oxelArray alternativeItemIDs;  // uint16
  oxelBool singleImage;
  oxelBool alphaPresent;
  size_t gainMapSizeBytes;
  char imageItemType[4];
  char configPropName[4];
};

namespace oxel {

inline oxelEncoderItem* encoderItemAt(const oxelEncoderData* data, uint32_t i) {
  return oxelArrayAt<oxelEncoderItem>(&data->items, i);
}

// Quality 0..100 (clamped) to an AV1 quantizer 0..63; 100 is lossless.
int32_t oxelQualityToQuantizer(int32_t quality);

// The encoder's public settings as the codecs read them, for a first cell
// of width x height (automatic tiling); no change bits yet.
oxelEncodeSettings oxelEncoderResolveSettings(const oxelEncoder* encoder, uint32_t width, uint32_t height);

// Compares the public settings with those of the last successful add-image
// call and sets settings->changes. A changed setting that must stay as the
// first image had it: OXEL_RESULT_CANNOT_CHANGE_SETTING, naming it.
oxelResult oxelEncoderDetectChanges(oxelEncoder* encoder, oxelEncodeSettings* settings);

// The encode failure of an item of that category (colour, alpha, gain map).
oxelResult oxelEncodeFailureOfCategory(oxelItemCategory category);

// Chooses tile rows and columns (log2) for a width x height picture coded
// with up to threadBudget threads.
void oxelSetTileConfiguration(int32_t threadBudget, uint32_t width, uint32_t height,
                              int32_t* tileRowsLog2, int32_t* tileColsLog2);

// Copies src's description into the empty image dst with the size
// width x height, padding every plane by repeating its last column and row.
oxelResult oxelImageCopyAndPad(oxelImage* dst, const oxelImage* src, uint32_t width,
                               uint32_t height);

}  // namespace oxel

#endif
