#ifndef OXEL_CODEC_CODEC_H
#define OXEL_CODEC_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "core/array.h"
#include "core/codec_type.h"
#include "core/decode_sample.h"
#include "oxel/oxel.h"

// Key/value options an application attaches to an encoder; both texts are
// owned copies. Keys are unique. Declared by the public header, hence global.
struct oxelCodecSpecificOptions {
  oxel::oxelArray entries;  // oxelCodecSpecificOption
};

namespace oxel {

// What a coded item holds; decoding and encoding share it.
enum oxelItemCategory {
  OXEL_ITEM_CATEGORY_COLOR = 0,
  OXEL_ITEM_CATEGORY_ALPHA = 1,
  OXEL_ITEM_CATEGORY_GAIN_MAP = 2,
  OXEL_ITEM_CATEGORY_COUNT = 3,
};

struct oxelCodecSpecificOption {
  char* key;
  char* value;
};

// Settings that differ from the previous image (oxelEncodeSettings.changes).
enum oxelEncoderChange : uint32_t {
  OXEL_ENCODER_CHANGE_MIN_QUANTIZER = 1u << 0,
  OXEL_ENCODER_CHANGE_MAX_QUANTIZER = 1u << 1,
  OXEL_ENCODER_CHANGE_MIN_QUANTIZER_ALPHA = 1u << 2,
  OXEL_ENCODER_CHANGE_MAX_QUANTIZER_ALPHA = 1u << 3,
  OXEL_ENCODER_CHANGE_TILE_ROWS_LOG2 = 1u << 4,
  OXEL_ENCODER_CHANGE_TILE_COLS_LOG2 = 1u << 5,
  OXEL_ENCODER_CHANGE_QUANTIZER = 1u << 6,
  OXEL_ENCODER_CHANGE_QUANTIZER_ALPHA = 1u << 7,
  OXEL_ENCODER_CHANGE_SCALING_MODE = 1u << 8,
  OXEL_ENCODER_CHANGE_CODEC_SPECIFIC = 1u << 30
};
typedef uint32_t oxelEncoderChanges;

// The settings of one add-image call, resolved by the encoder from the
// public oxelEncoder record: the codec reads these and never the public
// record, so what a setting means is decided in one place.
struct oxelEncodeSettings {
  oxelCodecChoice codecChoice;  // of every coded item
  int32_t threads;              // 1..64
  int32_t speed;                // 0 (slowest)..9, or OXEL_SPEED_DEFAULT: the codec's own
  int32_t keyframeInterval;     // largest distance between key frames; 0: the codec's own
  uint32_t extraLayerCount;     // layers beyond the first, 0..3
  // Quantizer bounds, 0..63; the colour ones bound the gain map too.
  int32_t minQuantizer;
  int32_t maxQuantizer;
  int32_t minQuantizerAlpha;
  int32_t maxQuantizerAlpha;
  int32_t quantizer[OXEL_ITEM_CATEGORY_COUNT];  // target of each category, 0..63; 0 is lossless
  int32_t tileRowsLog2;                         // effective tiling, 0..6 each
  int32_t tileColsLog2;
  oxelScalingMode scalingMode;  // as set; the codec refuses what it cannot scale by
  oxelEncoderChanges changes;   // what differs from the last successful call
};

struct oxelEncodeSample {
  oxelRWData data;  // owned copy of the coded bytes
  oxelBool sync;
};

// The samples one codec instance produced, in output order.
struct oxelCodecEncodeOutput {
  oxelArray samples;  // oxelEncodeSample
};

struct oxelCodec;

// Decodes the next frame into image (planes borrowed from the codec, valid
// until the next call). sample may be null: then a pending frame is returned.
typedef oxelBool (*oxelCodecGetNextImageFunc)(oxelCodec* codec, const oxelDecodeSample* sample, oxelBool alpha,
                                              oxelBool* isLimitedRangeAlpha, oxelImage* image);
// Codes image (its alpha plane for OXEL_ITEM_CATEGORY_ALPHA) with the
// settings and appends the samples it emits to output. disableLaggedOutput
// asks for every frame at once, so that colour and alpha stay in step.
// OXEL_RESULT_UNKNOWN_ERROR means that the codec itself failed.
typedef oxelResult (*oxelCodecEncodeImageFunc)(oxelCodec* codec, const oxelEncodeSettings* settings,
                                               const oxelImage* image, oxelItemCategory category,
                                               oxelBool disableLaggedOutput, uint32_t addImageFlags,
                                               oxelCodecEncodeOutput* output);
typedef oxelBool (*oxelCodecEncodeFinishFunc)(oxelCodec* codec, oxelCodecEncodeOutput* output);
typedef void (*oxelCodecDestroyInternalFunc)(oxelCodec* codec);
// Drops the decoding context (its threads and reference frames) once no
// further sample will be fed, keeping the planes of the last frame handed
// out valid until the next getNextImage or the codec's destruction; the next
// getNextImage starts a fresh context. False when the planes live in the
// context, which is then kept.
typedef oxelBool (*oxelCodecReleaseContextFunc)(oxelCodec* codec);

// One codec instance; an adapter (libaom's, dav1d's) lives behind these
// operations. A decoding-only adapter leaves the encoding ones null.
struct oxelCodec {
  oxelCodecSpecificOptions* csOptions;  // borrowed from the encoder; null for decoding
  void* internal;                       // the adapter's state, owned
  oxelDiagnostics* diag;                // borrowed
  int32_t maxThreads;
  uint32_t imageSizeLimit;
  uint8_t operatingPoint;
  oxelBool allLayers;
  // Set when encodeFinish failed because memory ran out, so that the caller
  // reports OXEL_RESULT_OUT_OF_MEMORY rather than a coding failure.
  oxelBool encodeOutOfMemory;
  oxelCodecGetNextImageFunc getNextImage;
  oxelCodecEncodeImageFunc encodeImage;
  oxelCodecEncodeFinishFunc encodeFinish;
  oxelCodecDestroyInternalFunc destroyInternal;
  oxelCodecReleaseContextFunc releaseContext;  // null: the adapter cannot
};

// The payload kind a codec choice can handle with the required abilities,
// or OXEL_CODEC_TYPE_UNKNOWN.
oxelCodecType oxelCodecTypeFromChoice(oxelCodecChoice choice, uint32_t requiredFlags);

// Creates a codec instance: the first codec of the registry (dav1d, then
// libaom) that is the choice (any for AUTO) and has every ability asked for.
// *codec is null on failure; NO_CODEC_AVAILABLE for an unknown choice or
// unsupported flags.
oxelResult oxelCodecCreate(oxelCodecChoice choice, uint32_t requiredFlags, oxelCodec** codec);

// Releases a codec instance; null is accepted.
void oxelCodecDestroy(oxelCodec* codec);

oxelCodecSpecificOptions* oxelCodecSpecificOptionsCreate();
void oxelCodecSpecificOptionsClear(oxelCodecSpecificOptions* options);
void oxelCodecSpecificOptionsDestroy(oxelCodecSpecificOptions* options);
// Adds, replaces (value non-null) or removes (value null) a key. An entry
// keeps its position when replaced; removal keeps the order of the others.
// OUT_OF_MEMORY leaves the list as it was; INVALID_ARGUMENT for a null key.
oxelResult oxelCodecSpecificOptionsSet(oxelCodecSpecificOptions* options, const char* key, const char* value);

// Whether this build has the dav1d decoder (OXEL_USE_DAV1D); without it
// libaom decodes.
extern const bool kCodecHasDav1d;

// One entry of the codec version line, such as "aom [enc/dec]:" and
// libaom's own text; a null text counts as empty.
struct oxelCodecVersion {
  const char* prefix;
  const char* version;
};

// Writes the entries, each its prefix then its version, separated by ", ",
// into outBuffer, cut after 255 characters and always NUL-terminated within
// its 256. oxelCodecVersions passes one entry per codec, in registry order.
void writeCodecVersions(char outBuffer[256], const oxelCodecVersion* entries, size_t count);

oxelCodecEncodeOutput* oxelCodecEncodeOutputCreate();
void oxelCodecEncodeOutputDestroy(oxelCodecEncodeOutput* output);
oxelResult oxelCodecEncodeOutputAddSample(oxelCodecEncodeOutput* output, const uint8_t* data, size_t size,
                                          oxelBool sync);

}  // namespace oxel

#endif
